// Builds the precompiled header that targets of one kind share.

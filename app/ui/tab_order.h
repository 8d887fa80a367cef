#pragma once

class QWidget;

namespace movaro {

// Puts the Tab order of the focusable widgets under `root` in the order their layouts show
// them (top to bottom, start to end), whatever order they were made in: parts that a rebuild
// makes again would otherwise join the end of the chain.
void followLayoutOrder(QWidget* root);

// Whether typing goes into `w`: an editable text field or a spin box.
bool takesTyping(const QWidget* w);

}  // namespace movaro

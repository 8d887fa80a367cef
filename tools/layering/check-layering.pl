#!/usr/bin/env perl
# Checks that each module of a source tree includes only itself and the modules the table allows,
# and that the table lists every module after all it may include, so that no arrow points back up.
#   check-layering.pl ROOT TABLE
# A module is a directory below ROOT (tests and fuzz targets excepted); an include "a/b/c.h"
# belongs to module "a/b". Includes of directories ROOT does not hold (other libraries, generated
# headers) are not ours to check.
use strict;
use warnings;
use File::Find;

@ARGV == 2 or die "usage: check-layering.pl ROOT TABLE\n";
my ($root, $table) = @ARGV;
$root =~ s{/+$}{};

my (%allowed, %position, @faults);
open(my $in, '<', $table) or die "check-layering: cannot read $table: $!\n";
while (my $line = <$in>) {
  $line =~ s/#.*//;
  next if $line =~ /^\s*$/;
  my ($module, $deps) = $line =~ /^\s*(\S+)\s*:\s*(.*?)\s*$/
    or die "check-layering: $table:$.: expected 'module: modules below it'\n";
  die "check-layering: $table:$.: $module listed twice\n" if exists $position{$module};
  $position{$module} = $.;
  $allowed{$module} = {};
  for my $dep (split ' ', $deps) {
    push @faults, "$table:$.: $module may include $dep, which the table does not list above it"
      unless exists $position{$dep} && $dep ne $module;
    $allowed{$module}{$dep} = 1;
  }
}
close($in);

my @files;
find({ no_chdir => 1, wanted => sub {
  if (-d $_ && m{^\Q$root\E/(tests|fuzz)$}) { $File::Find::prune = 1; return; }
  push @files, $_ if -f $_ && /\.(h|cpp)$/;
} }, $root);

for my $file (sort @files) {
  (my $relative = $file) =~ s{^\Q$root\E/}{};
  (my $module = $relative) =~ s{/[^/]*$}{};
  next if $module eq $relative;  # files at the root belong to no module
  unless (exists $allowed{$module}) {
    push @faults, "$relative: module $module is not in the table";
    next;
  }
  open(my $source, '<', $file) or die "check-layering: cannot read $file: $!\n";
  while (my $line = <$source>) {
    next unless $line =~ /^\s*#\s*include\s+"([^"]+)"/;
    my $include = $1;
    next unless $include =~ m{^(.*)/[^/]+$};
    my $target = $1;
    next if $target eq $module || !-d "$root/$target";
    push @faults, "$relative:$.: $module includes $include, but $target is not below it"
      unless $allowed{$module}{$target};
  }
  close($source);
}

if (@faults) {
  print STDERR "$_\n" for @faults;
  exit 1;
}
printf "layering: %d files of %d modules include only what lies below them\n", scalar(@files),
  scalar(keys %allowed);

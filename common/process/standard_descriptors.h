// Standard descriptors 0, 1 and 2 always open, before the program opens anything else.
//
// A program started with standard input, output or error closed would otherwise hand the first
// file or socket it opens (the X connection, a database, a pipe) the free number, and then read
// that connection as its input or write its lines into it. Every program of the project calls
// openMissingStandardDescriptors() first thing in main(), single-threaded, before any other
// descriptor is opened.
#pragma once

namespace kavlo::common {

// Opens /dev/null (read-write, inheritable) on each of descriptors 0-2 that is closed; open ones
// are left as they are. Never fails loudly: a descriptor that cannot be opened stays closed (there
// is nowhere to report it).
void openMissingStandardDescriptors();

}  // namespace kavlo::common

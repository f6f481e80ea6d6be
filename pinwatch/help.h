// pinwatch's help and version texts.
#ifndef PINWATCH_HELP_H
#define PINWATCH_HELP_H

namespace pinwatch {

extern const char kHelp[];
extern const char kVersion[];

} // namespace pinwatch

#endif

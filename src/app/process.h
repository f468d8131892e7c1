#pragma once
// What the process needs before anything else runs, whatever it was handed by whoever started it.

namespace pogoda {

// Opens /dev/null on any of stdin, stdout and stderr that is closed, so that no file or socket
// opened later (Qt's X connection) takes its number; ignores SIGPIPE, so that a stderr nobody
// reads any more costs lines, not the program; ignores SIGTTOU, so that a line from the
// background never stops it; takes a UTF-8 character type where the locale has none, as Qt
// would, without Qt's warning; and sends Qt's own messages through
// terminal_line, so that they never hold up the window either.
void set_up_process();

// The part of it that takes a UTF-8 character type where the locale has none, as Qt would,
// and leaves it in the environment for Qt; the tests start with it as the program does.
void use_utf8_characters();

} // namespace pogoda

#pragma once
// What a screen reader is told without being asked: the weather once a lookup has painted it,
// the offline screen once it shows.

#include <QString>

namespace pogoda {

// The roles Qt does not give of its own accord: the main window a frame, and what is told
// before Qt 6.8 a notification. Before w is made.
void give_roles();

// Has a screen reader say `text` once, without moving the focus, and makes it what the focus
// tells when asked again (where-am-I, Say All): the panel that holds the focus while no control
// has it, always; a control, until the focus leaves it. Before w is active (start-up) it waits
// for w to become active, so that it comes after the window's own title; a later text takes
// the place of one still waiting.
void announce(const QString& text);

} // namespace pogoda

// The side panel's link to the window's tabs: the tab list it draws and the presses it takes.
#pragma once

/// Makes the window's tabs the panel's tabs.
void panel_tabs_install();
/// A press on the panel or a view: 1 when it was the panel's (acted on or ignored), 0 when the
/// pixel lies outside them.
int panel_press(int button, int x, int y);
/// Runs a header control's action (new terminal, files, browser, camera, keep-awake, music,
/// grid, expand); 1 when the zone is one of them.
int mac_header_action(int zone);

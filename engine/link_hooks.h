#pragma once
// The engine's side of the terminal link's calls up (Link_Engine in
// link/dispatcher.h). Zanther_Start calls it once before the first frame.
void Engine_Install_Link_Hooks();

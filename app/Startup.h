#pragma once

// Creates the five windows, each once, in their fixed order: the Tools window (the main
// window), the stage window, the Internet photos window, the Send window, the Help window.
void CreateWindows();
// Releases them again in reverse order (program end, and between tests).
void DestroyWindows();

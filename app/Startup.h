#pragma once

// Creates the five windows, each once, in their fixed order: the Tools window (the main
// window), the stage window, the Internet photos window, the Send window, the Help window.
void CreateWindows();
// Releases them again in reverse order (program end, and between tests).
void DestroyWindows();

struct CommandLine;
// --export-video: the named files and folders become the show's lists (nothing is shown or
// played), the cube is staged and the show is written as a video; progress and the outcome
// go to the standard error, and the event loop ends with 0 when the video is whole, 1 when not.
void ExportVideoAndQuit(const CommandLine &commandLine);

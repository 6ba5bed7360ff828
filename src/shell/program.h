// Program entry's window set-up, shared by the program and its tests.
#pragma once

// Creates the twelve windows once, in their fixed order (the main window
// first: it fills the model tables the others build themselves from), and
// routes the core's messages to error boxes.
void CreateForms();
// Destroys them again (end of the program, or of a test).
void DestroyForms();

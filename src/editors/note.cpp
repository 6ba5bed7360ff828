#include "editors/note.h"

TFmNote* FmNote = nullptr;

#include "viewer/display.h"

TFmDisplayData* FmDisplayData = nullptr;

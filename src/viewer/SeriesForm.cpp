#include "viewer/SeriesForm.h"

TFmSeries* FmSeries = nullptr;

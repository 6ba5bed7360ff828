#include "editors/params.h"

TFmParameter* FmParameter = nullptr;

#include "editors/data.h"

TDataForm* DataForm = nullptr;

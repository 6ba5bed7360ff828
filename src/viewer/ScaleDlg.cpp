#include "viewer/ScaleDlg.h"

TDlgScale* DlgScale = nullptr;

// The desktop program: the main window and the windows it opens.
#include <cstdio>

#include "platform/platform.h"
#include "shell/frontend.h"
#include "shell/program.h"
#include "run/runcontrol.h"

int main(int argc, char** argv)
{
    platform::TApplication app(argc, argv);
    CreateForms();
    // Started under a mode's name the window looks the same but behaves
    // differently; say so where a host or a user can see it.
    if (RunControl.BatchMode) std::fprintf(stderr, "Deza Dizoz: batch mode\n");
    if (RunControl.SensitivityMode) std::fprintf(stderr, "Deza Dizoz: sensitivity mode\n");
    std::fflush(stderr);
    MainForm->show();
    const int rc = app.exec();
    DestroyForms();
    return rc;
}

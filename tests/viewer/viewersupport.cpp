#include "viewer/viewersupport.h"

#include <QListWidget>

#include "files/fileio.h"
#include "model/stypes.h"
#include "shell/frontend.h"
#include "viewer/display.h"

namespace testsupport {

void WriteOutputFile(const std::string& path, const std::vector<double>& times,
                     const std::function<double(int row, int col)>& value)
{
    auto states = StateVars;
    auto processes = ProcessVars;
    const drivearray drivers = DriverVars;
    const int nd = ModelDef.numdrive, ns = ModelDef.numstate, np = ModelDef.numprocess;
    OpenOutputFile(path, ns, states, np, processes, true);
    for (int r = 0; r < int(times.size()); ++r) {
        int c = 1;
        for (int i = 1; i <= nd; ++i) DriverVars[i].value = value(r, c++);
        for (int i = 1; i <= ns; ++i) states[i].value = value(r, c++);
        for (int k = ns + 1; k <= np; ++k) processes[k].value = value(r, c++);
        WriteOutputLine(ns, states, np, times[size_t(r)], processes);
    }
    CloseOutputFile();
    DriverVars = drivers;
}

void SelectSeries(QListWidget* list, const std::vector<std::string>& names)
{
    list->clearSelection();
    for (const std::string& n : names) {
        const auto items = list->findItems(QString::fromStdString(n), Qt::MatchExactly);
        ASSERT_FALSE(items.isEmpty()) << n;
        for (QListWidgetItem* item : items) item->setSelected(true);
    }
}

void ViewerTest::Show(const std::string& file, bool table, const std::function<void()>& act, const char* loadError)
{
    FmDisplayData->OutFileName = file;
    FmDisplayData->NeedsReload = true;
    dialogs->ExpectModal("FmDisplayData", [act](QDialog*) {
        act();
        return int(QDialog::Accepted);
    });
    if (loadError) dialogs->ExpectMessage(platform::MsgKind::Error, loadError);
    MainForm->DisplayOutput(table ? MainForm->MITable : MainForm->MIChart);
}

void ViewerTest::ShowChart(const std::function<void()>& act)
{
    dialogs->ExpectModal("FmDisplayData", [act](QDialog*) {
        act();
        return int(QDialog::Accepted);
    });
    MainForm->DisplayOutput(MainForm->MIChart);
}

}  // namespace testsupport

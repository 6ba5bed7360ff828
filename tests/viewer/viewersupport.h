// Output files of the linked model with chosen values, and the output window
// worked inside its modal showing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/guitest.h"

class QListWidget;

namespace testsupport {

// Writes an output file through the run's own writer: one line per time,
// column c (1 = first driver) of line r holding value(r, c).
void WriteOutputFile(const std::string& path, const std::vector<double>& times,
                     const std::function<double(int row, int col)>& value);

// Selects exactly the items with these texts.
void SelectSeries(QListWidget* list, const std::vector<std::string>& names);

class ViewerTest : public GuiTest {
protected:
    // Opens the output window on `file` (chart or table) from the main
    // window's Output menu and runs `act` while it is shown; `loadError` is
    // the error box the load shows first, if any.
    void Show(const std::string& file, bool table, const std::function<void()>& act,
              const char* loadError = nullptr);
    // The window shown again as it is, in chart mode.
    void ShowChart(const std::function<void()>& act);
};

}  // namespace testsupport

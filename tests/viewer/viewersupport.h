// Output files of the linked model with chosen values, and the output window
// worked inside its modal showing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/guitest.h"
#include "support/testsupport.h"

class QListWidget;

namespace testsupport {

// Selects exactly the items with these texts.
void SelectSeries(QListWidget* list, const std::vector<std::string>& names);

class ViewerTest : public GuiTest {
protected:
    // Opens the output window on `file` (chart or table) from the main
    // window's Output menu and runs `act` while it is shown; `loadError` is
    // the error box the load shows first, if any.
    void Show(const std::string& file, bool table, const std::function<void()>& act, const char* loadError = nullptr);
    // The window shown again as it is, in chart mode.
    void ShowChart(const std::function<void()>& act);
};

}  // namespace testsupport

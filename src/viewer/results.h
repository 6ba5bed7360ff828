// The results window: a result folder of the many-run commands opened in
// the desktop. A sweep's runs with their status and the envelope of a kept
// series over them; the charts of an analysis, a fit or an mcmc folder,
// drawn as dezaplot draws them and saved as PNG or PDF.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

class QComboBox;
class QCustomPlot;
class QLabel;
class QListWidget;
class QPushButton;

class TFmResults : public QDialog {
public:
    explicit TFmResults(QWidget* parent = nullptr);
    ~TFmResults() override;

    // Reads `dir` and shows its first chart. A folder that holds no results,
    // whose files do not match what its settings.json recorded, or whose
    // first chart cannot be drawn raises std::runtime_error naming the file;
    // the window then keeps what it showed.
    void OpenFolder(const std::string& dir);
    const std::string& Folder() const;

    // Controls.
    QLabel *LblChart, *LblSeries, *LblRuns, *LblNote;
    QComboBox *CbChart, *CbSeries;
    QListWidget* LbxRuns;
    QCustomPlot* ChResults;
    QPushButton *BtnExport, *BtnClose;
    platform::TFileDialog DlgSaveChart;

    // Draws the chart chosen in CbChart (with the series of CbSeries for a
    // sweep's envelope); a chart that cannot be drawn leaves the plot empty
    // and says why.
    void DrawChosen();
    void BtnExportClick();
    // Enter or a double click on a run of a sweep made with --full: its
    // output file, for the output window (wired where the windows are made).
    // Only an ok run is opened; another is said to have none.
    void OpenRun(int row);
    std::function<void(const std::string&)> OnOpenRun;

    // What a folder shows, read whole before anything is replaced.
    struct Contents;

private:
    std::unique_ptr<Contents> shown_;
    void Show(std::unique_ptr<Contents> contents);
};

extern TFmResults* FmResults;

#pragma once
// FavouritesWidgets: the Qt widgets of the favourites (FavouritesMatrix over
// Qt Widgets): the grid of speed-dial buttons in the first pane of the
// window's split view, its continuation in the busy-lamp panel, the pickup
// page's buttons, the context menu, and the park-label, forwarding-number
// and message panels. A grid takes as many cells as its pane holds (the
// cell size of "favWidth" and "favHeight"); a left click runs the button,
// a right click (or a click with Control) opens its menu; directory rows
// dragged onto a grid become speed dials. Lamps are drawn images of the
// names the buttons ask for.
//
// Threads: the Qt main thread (the interface thread) only. Ownership: the
// widgets belong to the window (their Qt parents); the matrix and its
// phone side belong to this object, which the window owns.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CPhoneApp;
class FavouritesMatrix;
class PhoneAppFavourites;
class QDialog;
class QGridLayout;
class QIcon;
class QLineEdit;
class QSize;
class QToolButton;
class QWidget;
class SafeWebView;
class UserDefaults;
class mac60Controller;

class FavouritesWidgets : public QObject {
    Q_OBJECT
public:
    // The drag type of directory rows: their indexes, one decimal a line.
    static constexpr const char* kDragType = "application/x-tyxora-speeddial";
    // The spacing between the cells, and the margin of the first pane.
    static constexpr int kSpacing = 4;
    static constexpr int kPaneMargin = 45;

    FavouritesWidgets(mac60Controller& window, CPhoneApp& app, UserDefaults& prefs, QWidget* pane,
                      QWidget* extraPanel);
    ~FavouritesWidgets() override;

    FavouritesMatrix& Matrix() { return *matrix_; }
    // The grids are drawn from now on: the phone application has its
    // controller.
    void Start();
    // Redraws both grids; then the directory page's presence text.
    void UpdateSpeedDials();
    void UpdatePickups();
    // The grids' shapes from their panes' sizes; a change redraws.
    void ResizeFavMatrix();
    // The image of a lamp name.
    static QIcon Lamp(const std::string& name);

    QWidget* favMatrix = nullptr;
    QWidget* favMatrix2 = nullptr;
    QWidget* pickupPage = nullptr;
    QDialog* parkLabel = nullptr;
    QLineEdit* parkLabelText = nullptr;
    QDialog* setForwardingNumberPanel = nullptr;
    QLineEdit* setForwardingNumber = nullptr;
    QDialog* msgPanel = nullptr;
    SafeWebView* msgWebView = nullptr;

    // The directory page's presence text of its selection, redrawn with
    // the buttons.
    std::function<void()> onUpdateDirInfo;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Grid {
        QWidget* widget = nullptr;
        QGridLayout* layout = nullptr;
        std::vector<QToolButton*> cells;
        int rows = 0;
        int columns = 0;
        // The speed-dial index of the first cell.
        int base = 0;
    };
    // A cell: the preferences' cell size, twice as wide for the name.
    QSize CellSize();
    void Renew(Grid& grid, int rows, int columns, bool pickups);
    void Draw(Grid& grid, int& counter, bool hidden);
    void OnCell(Grid& grid, int cell, bool menu, bool pickups);
    void ShowMenu(int index);
    void BuildPanels();
    bool Dropped(QEvent* event);

    mac60Controller& window_;
    UserDefaults& prefs_;
    std::unique_ptr<PhoneAppFavourites> phone_;
    std::unique_ptr<FavouritesMatrix> matrix_;
    QWidget* pane_ = nullptr;
    QWidget* extraPanel_ = nullptr;
    Grid main_;
    Grid extra_;
    Grid pickups_;
    int forwardingIndex_ = -1;
    bool started_ = false;
};

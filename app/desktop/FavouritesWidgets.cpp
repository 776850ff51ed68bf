/*
 * Shows speed dials and ringing pickups as rows of tool buttons and passes clicks, menu choices
 * and dropped rows to a FavouritesMatrix, which decides what they mean. A resize of either pane
 * recomputes how many cells fit, rebuilds the buttons if the shape changed and then redraws. Both
 * speed-dial grids are drawn from one running counter, the main one first, so the extra panel
 * continues where the main grid stopped. Each grid remembers the counter value it began at, and
 * that turns a clicked cell back into a speed-dial index. Neither speed-dial grid is laid out or
 * drawn before Start has run, while the pickup page gets its fixed buttons at construction.
 */
#include "app/desktop/FavouritesWidgets.h"

#include "app/call/PickupEntry.h"
#include "app/call/TranslateString.h"
#include "app/desktop/AppleParseURL.h"
#include "app/desktop/FavouritesMatrix.h"
#include "app/desktop/PhoneAppFavourites.h"
#include "app/desktop/SafeWebView.h"
#include "app/desktop/UserDefaults.h"
#include "app/desktop/mac60Controller.h"
#include "kernel/OSConsole.h"

#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QSizePolicy>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The lamps drawn as coloured discs; the other images are the window's.
struct LampColour {
    const char* name;
    const char* colour;
};

// Names are compared exactly; one that is not in this table is looked up among the window's images
// instead.
const LampColour kLamps[] = {
    {"line ready", "#2e9d3a"}, {"line busy", "#d32f2f"}, {"line ringing", "#f59c00"}, {"line dnd", "#7b3fa0"},
    {"line hours", "#1e63c8"}, {"parked", "#e6c619"},    {"un-parked", "#c8c8c8"},
};

// Reads back the cell number that Renew stored on the button.
int Index(QObject* cell) { return cell->property("cell").toInt(); }

}  // namespace

QIcon FavouritesWidgets::Lamp(const std::string& name) {
    for (const LampColour& lamp : kLamps) {
        if (name != lamp.name)
            continue;
        QPixmap pixmap(24, 24);
        // A new pixmap has undefined contents, so without this fill the corners around the disc
        // could show garbage.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor("#404040"), 1));
        painter.setBrush(QColor(lamp.colour));
        // The two pixels left on each side keep the outline and its smoothed edge inside the 24
        // pixel image.
        painter.drawEllipse(2, 2, 20, 20);
        return QIcon(pixmap);
    }
    // The logged-out and logged-in buttons share one picture, so this name is mapped before the
    // lookup.
    if (name == "logout")
        return mac60Controller::Image("login");
    return mac60Controller::Image(name);
}

FavouritesWidgets::FavouritesWidgets(mac60Controller& window, CPhoneApp& app, UserDefaults& prefs, QWidget* pane,
                                     QWidget* extraPanel)
    : QObject(&window), window_(window), prefs_(prefs), pane_(pane), extraPanel_(extraPanel) {
    // The matrix keeps a reference to the phone side, so that is made first; the member order in
    // the class also destroys the matrix before it.
    phone_ = std::make_unique<PhoneAppFavourites>(app, prefs);
    matrix_ = std::make_unique<FavouritesMatrix>(*phone_, prefs);

    // The grids follow their panes' sizes and ask for none of their own:
    // the panes stay free to shrink.
    favMatrix = new QWidget(pane);
    favMatrix->setObjectName("favMatrix");
    favMatrix->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    auto* paneLayout = new QVBoxLayout(pane);
    paneLayout->setContentsMargins(4, 4, 4, 4);
    paneLayout->addWidget(favMatrix);
    main_.widget = favMatrix;

    favMatrix2 = new QWidget(extraPanel);
    favMatrix2->setObjectName("favMatrix2");
    favMatrix2->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    auto* extraLayout = new QVBoxLayout(extraPanel);
    extraLayout->addWidget(favMatrix2);
    extra_.widget = favMatrix2;

    pickupPage = new QWidget();
    pickupPage->setObjectName("pickupPage");
    pickups_.widget = pickupPage;

    for (Grid* grid : {&main_, &extra_, &pickups_}) {
        grid->layout = new QGridLayout(grid->widget);
        grid->layout->setSpacing(kSpacing);
        grid->layout->setContentsMargins(0, 0, 0, 0);
        grid->layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // The cells have fixed sizes, and a constraining layout could turn their total into a
        // minimum size for the grid.
        grid->layout->setSizeConstraint(QLayout::SetNoConstraint);
    }
    for (QWidget* target : {pane, extraPanel}) {
        target->setAcceptDrops(true);
        // The panes are plain widgets with no handlers of their own here, so their resizes and
        // drops are handled in eventFilter.
        target->installEventFilter(this);
    }
    BuildPanels();

    matrix_->openParkLabel = [this](const std::string& name, const std::string& number) {
        parkLabelText->setText(Q(name));
        // The field is found by its object name, so the name given in BuildPanels must stay the
        // same or this would be a null pointer.
        parkLabel->findChild<QLineEdit*>("parkLabelNumber")->setText(Q(number));
        parkLabel->open();
    };
    matrix_->openForwardingNumber = [this](int index, const std::string& number) {
        // The panel opens without blocking, so the button's index is kept here until Save is
        // clicked.
        forwardingIndex_ = index;
        setForwardingNumber->setText(Q(number));
        setForwardingNumberPanel->open();
    };
    matrix_->showMessagePage = [this](const std::string& info, const std::string& url) {
        msgPanel->findChild<QLabel*>("msgInfo")->setText(Q(info).trimmed());
        UString address(url.c_str());
        msgWebView->LoadAddress(static_cast<const char*>(AppleParseURL(address)));
        msgPanel->show();
        msgPanel->raise();
        msgWebView->setFocus();
    };
    // The pickup page has 4 rows of 3 whatever its size, so its cells 0 to 11 stand for the first
    // twelve pickups.
    Renew(pickups_, 4, 3, true);
}

// Defined here because the header only declares the classes held by the unique pointers, and
// deleting them needs their full types.
FavouritesWidgets::~FavouritesWidgets() = default;

void FavouritesWidgets::Start() {
    // Must be set first, since both calls below return at once without it.
    started_ = true;
    ResizeFavMatrix();
    // The resize redraws only when a shape changed, so this call makes sure of a first drawing and
    // of the directory text.
    UpdateSpeedDials();
}

// Each panel is built once, as a child of the window, and is afterwards only hidden and filled
// again.
void FavouritesWidgets::BuildPanels() {
    parkLabel = new QDialog(&window_);
    parkLabel->setObjectName("parkLabel");
    parkLabel->setWindowTitle(TranslateString("Park"));
    auto* form = new QFormLayout(parkLabel);
    parkLabelText = new QLineEdit(parkLabel);
    parkLabelText->setObjectName("parkLabelText");
    auto* number = new QLineEdit(parkLabel);
    number->setObjectName("parkLabelNumber");
    form->addRow(TranslateString("Label"), parkLabelText);
    form->addRow(TranslateString("Number"), number);
    auto* park = new QPushButton(TranslateString("Park"), parkLabel);
    auto* cancel = new QPushButton(TranslateString("Cancel"), parkLabel);
    form->addRow(cancel, park);
    connect(park, &QPushButton::clicked, this, [this] {
        parkLabel->hide();
        matrix_->OnParkLabelDone(parkLabelText->text().toStdString());
    });
    connect(cancel, &QPushButton::clicked, parkLabel, &QDialog::hide);

    setForwardingNumberPanel = new QDialog(&window_);
    setForwardingNumberPanel->setObjectName("setForwardingNumberPanel");
    setForwardingNumberPanel->setWindowTitle(TranslateString("Set forwarding number"));
    auto* forward = new QFormLayout(setForwardingNumberPanel);
    setForwardingNumber = new QLineEdit(setForwardingNumberPanel);
    setForwardingNumber->setObjectName("setForwardingNumber");
    forward->addRow(TranslateString("Forward to"), setForwardingNumber);
    auto* save = new QPushButton(TranslateString("Save"), setForwardingNumberPanel);
    save->setObjectName("setForwardingNumberSave");
    auto* dismiss = new QPushButton(TranslateString("Cancel"), setForwardingNumberPanel);
    forward->addRow(dismiss, save);
    connect(save, &QPushButton::clicked, this, [this] {
        setForwardingNumberPanel->hide();
        matrix_->OnSetForwardingNumber(forwardingIndex_, setForwardingNumber->text().toStdString());
    });
    connect(dismiss, &QPushButton::clicked, setForwardingNumberPanel, &QDialog::hide);

    msgPanel = new QDialog(&window_);
    msgPanel->setObjectName("msgPanel");
    msgPanel->resize(640, 480);
    auto* layout = new QVBoxLayout(msgPanel);
    auto* info = new QLabel(msgPanel);
    info->setObjectName("msgInfo");
    // Plain text keeps characters such as < in the message from being read as markup.
    info->setTextFormat(Qt::PlainText);
    msgWebView = new SafeWebView(msgPanel);
    msgWebView->setObjectName("msgWebView");
    layout->addWidget(info);
    layout->addWidget(msgWebView, 1);
}

// ---- the grids ----------------------------------------------------------------------

void FavouritesWidgets::Renew(Grid& grid, int rows, int columns, bool pickups) {
    // Deleting a button also removes it from the layout and ends its connections, so the grid can
    // be filled again from nothing.
    for (QToolButton* cell : grid.cells)
        delete cell;
    grid.cells.clear();
    grid.rows = rows;
    grid.columns = columns;
    const QSize size = CellSize();
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            // Cells are numbered row by row, as DrawGrid returns them: with 3 columns, row 2 and
            // column 1 give cell 7.
            const int cell = row * columns + column;
            auto* button = new QToolButton(grid.widget);
            button->setObjectName(QString("%1Cell%2").arg(grid.widget->objectName()).arg(cell));
            button->setProperty("cell", cell);
            button->setFixedSize(size);
            button->setIconSize(QSize(24, 24));
            button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
            button->setContextMenuPolicy(Qt::CustomContextMenu);
            // The grid is captured by reference, so that a click uses its current base; this holds
            // because the grids are members and never move.
            connect(button, &QToolButton::clicked, this, [this, &grid, button, pickups] {
                const bool control = QGuiApplication::keyboardModifiers() & Qt::ControlModifier;
                OnCell(grid, Index(button), control, pickups);
            });
            connect(button, &QToolButton::customContextMenuRequested, this,
                    [this, &grid, button, pickups] { OnCell(grid, Index(button), true, pickups); });
            grid.layout->addWidget(button, row, column);
            grid.cells.push_back(button);
        }
    }
}

QSize FavouritesWidgets::CellSize() {
    // Each preference counts as at least 20 before the width is doubled: 50 and 40 give cells of
    // 100 x 40, and two zeros give 40 x 20, so the divisions in ResizeFavMatrix never divide by
    // zero.
    return QSize(std::max(prefs_.Integer("favWidth"), 20) * 2, std::max(prefs_.Integer("favHeight"), 20));
}

void FavouritesWidgets::ResizeFavMatrix() {
    if (!started_)
        return;
    const int width = CellSize().width();
    const int height = CellSize().height();
    // Whole cells only: a row cut by the pane's edge would be squeezed.
    const int columns = std::max(0, (pane_->width() + kSpacing - kPaneMargin) / (width + kSpacing));
    // The last cell needs no gap after it, so one spacing is added before dividing. Four cells 40
    // high with three gaps of 4 take 172, and (172 + 4) / 44 is 4, where 172 / 44 would give only
    // 3.
    const int rows = std::max(0, (pane_->height() + kSpacing) / (height + kSpacing));
    bool renewed = false;
    // Many resizes leave the shape as it was, and then the existing buttons stay untouched.
    if (rows != main_.rows || columns != main_.columns) {
        Renew(main_, rows, columns, false);
        renewed = true;
    }
    // A hidden panel keeps its last shape; once visible it gets at least one cell, whereas the
    // main grid may shrink to none.
    if (extraPanel_->isVisible()) {
        const int extraColumns = std::max(1, (extraPanel_->width() + kSpacing) / (width + kSpacing));
        const int extraRows = std::max(1, (extraPanel_->height() + kSpacing) / (height + kSpacing));
        if (extraRows != extra_.rows || extraColumns != extra_.columns) {
            Renew(extra_, extraRows, extraColumns, false);
            renewed = true;
        }
    }
    // New buttons are blank until drawn. Both grids are redrawn even if one changed, because the
    // main grid's size decides where the extra one starts.
    if (renewed)
        UpdateSpeedDials();
}

void FavouritesWidgets::Draw(Grid& grid, int& counter, bool hidden) {
    // Has to be noted before DrawGrid moves the counter on. If the main grid draws 12 cells from
    // 0, the extra grid's base is 12.
    grid.base = counter;
    const std::vector<FavCell> cells = matrix_->DrawGrid(grid.rows, grid.columns, hidden, counter);
    // The shorter list ends the loop, so buttons without a matching cell keep what they showed.
    for (size_t i = 0; i < cells.size() && i < grid.cells.size(); ++i) {
        const FavCell& cell = cells[i];
        QToolButton* button = grid.cells[i];
        // An icon cannot be turned back into its name, so the title and image name are also kept
        // as properties, even for a transparent cell.
        button->setProperty("title", Q(cell.title));
        button->setProperty("image", Q(cell.image));
        button->setText(cell.transparent ? QString() : Q(cell.title));
        button->setAutoRaise(cell.transparent);
        button->setIcon(cell.transparent ? QIcon() : Lamp(cell.image));
        // The empty sheet takes the blue away again when the button now shows another kind of
        // entry.
        button->setStyleSheet(cell.blueTitle ? "color: blue;" : "");
        if (!cell.keepToolTip)
            button->setToolTip(Q(cell.toolTip));
    }
}

void FavouritesWidgets::UpdateSpeedDials() {
    if (!started_)
        return;
    int counter = 0;
    Draw(main_, counter, false);
    // The hidden grid is still passed through, with the counter as the main grid left it.
    Draw(extra_, counter, !extraPanel_->isVisible());
    if (onUpdateDirInfo)
        onUpdateDirInfo();
}

void FavouritesWidgets::UpdatePickups() {
    for (size_t i = 0; i < pickups_.cells.size(); ++i) {
        QToolButton* button = pickups_.cells[i];
        const PickupEntry* pickup = phone_->Pickup(static_cast<int>(i));
        QString title;
        if (pickup != nullptr) {
            const char* name = const_cast<UString&>(pickup->name);
            const char* number = const_cast<UString&>(pickup->number);
            // A caller without a name is shown by number.
            title = *name != 0 ? QString::fromUtf8(name) : QString::fromUtf8(number);
        }
        button->setText(title);
        button->setProperty("title", title);
        button->setIcon(pickup != nullptr ? Lamp("line ringing") : QIcon());
        // A place beyond the end of the pickup list is blank and takes no clicks.
        button->setEnabled(pickup != nullptr);
    }
}

void FavouritesWidgets::OnCell(Grid& grid, int cell, bool menu, bool pickups) {
    // Pickup cells are list positions already and have no menu, so a right click picks up just as
    // a left click does.
    if (pickups) {
        matrix_->PickupOnClick(cell);
        return;
    }
    // With a base of 12, cell 2 is speed dial 14.
    const int index = grid.base + cell;
    if (menu)
        ShowMenu(index);
    else
        matrix_->FavOnClick(index);
}

void FavouritesWidgets::ShowMenu(int index) {
    const std::vector<FavMenuItem> items = matrix_->ContextMenu(index);
    if (items.empty())
        return;
    auto* menu = new QMenu(&window_);
    menu->setObjectName("favMenu");
    // The popup below returns at once, so the menu has to outlive this call and delete itself when
    // closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Held in a std::function so that it can call itself for submenus; it runs only during this
    // call, which makes capturing by reference valid.
    std::function<void(QMenu*, const std::vector<FavMenuItem>&)> fill = [&](QMenu* into,
                                                                            const std::vector<FavMenuItem>& list) {
        for (const FavMenuItem& item : list) {
            if (!item.children.empty()) {
                fill(into->addMenu(Q(item.title)), item.children);
                continue;
            }
            QAction* action = into->addAction(Q(item.title));
            action->setObjectName(Q(item.action));
            // Only ticked items are checkable, so the others show no empty box.
            action->setCheckable(item.ticked);
            action->setChecked(item.ticked);
            action->setEnabled(!item.action.empty());
            // The item list is gone by the time the user chooses, so the action name is copied
            // into the handler.
            const std::string name = item.action;
            connect(action, &QAction::triggered, this, [this, name, index] { matrix_->OnMenuItem(name, index); });
        }
    };
    fill(menu, items);
    menu->popup(QCursor::pos());
}

// ---- drops --------------------------------------------------------------------------

bool FavouritesWidgets::eventFilter(QObject* watched, QEvent* event) {
    // The resize is only observed here and still goes on to the pane itself.
    if (event->type() == QEvent::Resize && (watched == pane_ || watched == extraPanel_)) {
        ResizeFavMatrix();
    } else if (event->type() == QEvent::DragEnter) {
        auto* drag = static_cast<QDragEnterEvent*>(event);
        if ((drag->possibleActions() & Qt::CopyAction) && drag->mimeData()->hasFormat(kDragType)) {
            // The source may propose another action, such as a move, so copy is set explicitly
            // before accepting.
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        } else {
            drag->ignore();
        }
        return true;
    } else if (event->type() == QEvent::Drop) {
        return Dropped(event);
    }
    return QObject::eventFilter(watched, event);
}

bool FavouritesWidgets::Dropped(QEvent* event) {
    auto* drop = static_cast<QDropEvent*>(event);
    std::vector<int> rows;
    // The text "3\n7\n" gives rows 3 and 7; the empty piece after the last line break fails the
    // conversion and is skipped, as are words and negative numbers.
    for (const QByteArray& line : drop->mimeData()->data(kDragType).split('\n')) {
        bool ok = false;
        const int row = line.trimmed().toInt(&ok);
        if (ok && row >= 0)
            rows.push_back(row);
    }
    matrix_->Drop(rows);
    drop->acceptProposedAction();
    return true;
}

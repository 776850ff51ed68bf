/*
 * Lays out the login dialog and acts as the view that LoginPanel drives. Clicks and ticks go to
 * the logic, and the logic calls back through the LoginPanelView methods to show, hide, read and
 * fill the widgets. The table is only a copy of the logic's rows, rebuilt by ReloadDepartments
 * after a change. The reloading_ flag separates a tick made by the user from one set while
 * filling.
 */
#include "app/desktop/LoginPanelWidgets.h"

#include "app/call/TranslateString.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

LoginPanelWidgets::LoginPanelWidgets(CPhoneApp& app, QWidget* parent) : QDialog(parent) {
    setObjectName("login");
    setWindowTitle(TranslateString("Login"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    loginExtension = new QLineEdit(this);
    loginExtension->setObjectName("loginExtension");
    loginCode = new QLineEdit(this);
    loginCode->setObjectName("loginCode");
    loginCode->setEchoMode(QLineEdit::Password);
    form->addRow(TranslateString("Extension"), loginExtension);
    form->addRow(TranslateString("Code"), loginCode);
    layout->addLayout(form);
    loginTable = new QTableWidget(0, 2, this);
    loginTable->setObjectName("loginTable");
    loginTable->setHorizontalHeaderLabels({TranslateString("Department"), TranslateString("Member")});
    loginTable->horizontalHeader()->setStretchLastSection(true);
    loginTable->verticalHeader()->hide();
    layout->addWidget(loginTable);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* logIn = buttons->addButton(TranslateString("Log In"), QDialogButtonBox::AcceptRole);
    logIn->setObjectName("loginDone");
    logIn->setDefault(true);
    QPushButton* logOut = buttons->addButton(TranslateString("Log Out"), QDialogButtonBox::DestructiveRole);
    logOut->setObjectName("logout");
    logOut->setProperty("tag", LoginPanel::kLogoutTag);
    buttons->addButton(QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(logIn, &QPushButton::clicked, this, [this] { logic_->OnLoginDone(0); });
    connect(logOut, &QPushButton::clicked, this, [this] { logic_->OnLoginDone(LoginPanel::kLogoutTag); });
    // Cancel takes this path, and QDialog sends the Escape key to reject as well, so both empty
    // the code field.
    connect(buttons, &QDialogButtonBox::rejected, this, &LoginPanelWidgets::reject);
    // Column 1 holds the ticks. The new check state is not passed on: the logic flips the stored
    // value and then reloads the table from it.
    connect(loginTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (!reloading_ && item->column() == 1)
            logic_->SetObjectValue("checkbox", item->row());
    });
    // Made last, which is fine because the handlers above use logic_ only when they run, and the
    // table has no items yet that could raise itemChanged.
    logic_ = std::make_unique<LoginPanel>(*this, app);
}

LoginPanelWidgets::~LoginPanelWidgets() = default;

// Also brings an already open panel to the front. The focus goes to the extension while that is
// empty, otherwise straight to the code.
void LoginPanelWidgets::ShowPanel() {
    show();
    raise();
    activateWindow();
    (loginExtension->text().isEmpty() ? loginExtension : loginCode)->setFocus();
}

// hide() does not pass through reject, so on this path it is LoginPanel::OnLoginDone that empties
// the code.
void LoginPanelWidgets::HidePanel() { hide(); }

void LoginPanelWidgets::reject() {
    // Closed without a login: the code goes with the panel.
    loginCode->clear();
    QDialog::reject();
}

std::string LoginPanelWidgets::Extension() { return loginExtension->text().toStdString(); }
std::string LoginPanelWidgets::Code() { return loginCode->text().toStdString(); }
void LoginPanelWidgets::SetExtension(const std::string& text) { loginExtension->setText(QString::fromStdString(text)); }
void LoginPanelWidgets::SetCode(const std::string& text) { loginCode->setText(QString::fromStdString(text)); }

void LoginPanelWidgets::ReloadDepartments() {
    // setItem and setCheckState can raise itemChanged. Without the flag, filling the table would
    // count as the user's ticks and flip the memberships.
    reloading_ = true;
    const int rows = logic_->NumberOfRows();
    loginTable->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        auto* name = new QTableWidgetItem(QString::fromStdString(logic_->ObjectValue("Dept", row)));
        // Enabled alone leaves the name neither editable nor selectable.
        name->setFlags(Qt::ItemIsEnabled);
        // The table takes ownership of the item and deletes the one it replaces, so a reload leaks
        // nothing.
        loginTable->setItem(row, 0, name);
        auto* member = new QTableWidgetItem();
        member->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        member->setCheckState(logic_->ObjectValue("checkbox", row) == "1" ? Qt::Checked : Qt::Unchecked);
        loginTable->setItem(row, 1, member);
    }
    reloading_ = false;
}

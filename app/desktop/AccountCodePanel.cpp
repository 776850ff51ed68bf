/*
 * Builds a one-field dialog and passes the typed code to the phone application on OK. OK and
 * Cancel both empty the field before the panel closes, so a code from one call is not offered for
 * the next.
 */
#include "app/desktop/AccountCodePanel.h"

#include "app/call/TranslateString.h"
#include "app/phone/CPhoneApp.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

AccountCodePanel::AccountCodePanel(CPhoneApp& app, QWidget* parent) : QDialog(parent), app_(app) {
    setObjectName("accountcode");
    setWindowTitle(TranslateString("Account Code"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    accountcodeCode = new QLineEdit(this);
    accountcodeCode->setObjectName("accountcodeCode");
    form->addRow(TranslateString("Account code"), accountcodeCode);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    // OK goes to the panel's own handler rather than accept(), which hides the panel itself after
    // passing the code on.
    connect(buttons, &QDialogButtonBox::accepted, this, &AccountCodePanel::OnAccountCodeDone);
    connect(buttons, &QDialogButtonBox::rejected, this, &AccountCodePanel::reject);
}

void AccountCodePanel::OnAccountCodeRequired(bool required) {
    if (required)
        OnAccountCode();
    else
        hide();
}

void AccountCodePanel::OnAccountCode() {
    show();
    raise();
    accountcodeCode->setFocus();
}

void AccountCodePanel::OnAccountCodeDone() {
    // The copy owns its characters, so the pointer passed on stays valid throughout the call.
    const std::string code = accountcodeCode->text().toStdString();
    app_.OnAccountCode(code.c_str());
    accountcodeCode->clear();
    hide();
}

// QDialog also calls this for the Escape key, so that way out clears the field too.
void AccountCodePanel::reject() {
    accountcodeCode->clear();
    QDialog::reject();
}

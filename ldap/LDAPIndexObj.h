#pragma once
// LDAPIndexObj: the sort key that carries one row of a table through the
// balanced tree while the table is sorted. It points at the row and at the
// value text of the row's key field (not a copy), so it lives only while
// the table sorts. Used on the table's thread.

#include "kernel/OSBTree.h"

class LDAPRow;

class LDAPIndexObj : public OSBTreeObj {
public:
    // Compare modes.
    static constexpr int kText = 0;      // case-insensitive text
    static constexpr int kNumber = 1;
    static constexpr int kDateTime = 2;  // "h:mm d/m/y"

    // Reads the key: a number in modes 0 and 1, the date-time parts in mode
    // 2. With order set the tree puts the largest key first.
    LDAPIndexObj(LDAPRow* row, const char* key, int mode, bool order);

    int Compare(OSBTreeObj* other) override;
    // Texts in text mode, numbers otherwise.
    int CompareLeft(OSBTreeObj* other) override;
    int CompareAmbiguous(OSBTreeObj* other, int len) override;
    int CompareMaxLen() override { return 0; }

    LDAPRow* row;
    const char* keyText;
    int number = 0;
    int mode;
    bool order;
    unsigned hour = 0, minute = 0, day = 0, month = 0, year = 0;

private:
    void ReadDateTime();
    int Directed(int c) const { return order ? c : -c; }
    int CompareNumbers(const LDAPIndexObj& other) const;
};

#pragma once

#include <QtTest>

// Data rows that carry their index in the table as the first column, "row": paths made from it
// are unique within the table and the same at every run. Made before the table's other columns:
//   IndexedRows newRow;
//   QTest::addColumn<QString>("text");
//   newRow("first") << "a";
// and read in the test with QFETCH(int, row).
class IndexedRows
{
public:
    IndexedRows() { QTest::addColumn<int>("row"); }
    QTestData& operator()(const char* tag) { return QTest::newRow(tag) << next++; }

private:
    int next = 0;
};

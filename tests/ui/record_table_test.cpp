#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTableView>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/images.hpp"
#include "testing/temp_dir.hpp"
#include "ui/open_url.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/wait.hpp"

namespace qor::ui {
namespace {

QVariant numbered_cell(int row, int column, int role)
{
    if (role == Qt::DisplayRole) {
        return QStringLiteral("r%1c%2").arg(row).arg(column);
    }
    return {};
}

TEST(RecordTableModel, PassesTheModelTesterThroughResets)
{
    RecordTableModel model({ QStringLiteral("Uno"), QStringLiteral("Dos") });
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.columnCount(), 2);
    model.reset_rows(50'000, numbered_cell);
    EXPECT_EQ(model.rowCount(), 50'000);
    EXPECT_EQ(model.index(49'999, 1).data().toString(), QStringLiteral("r49999c1"));
    EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Dos"));
    EXPECT_FALSE(model.headerData(2, Qt::Horizontal, Qt::DisplayRole).isValid());
    model.reset_rows(-3, numbered_cell);
    EXPECT_EQ(model.rowCount(), 0);
    model.reset_rows(3, nullptr);
    EXPECT_FALSE(model.index(0, 0).data().isValid());
}

class RecordTableView : public ::testing::Test
{
protected:
    RecordTableView()
    {
        model = new RecordTableModel({ QStringLiteral("Texto"), QStringLiteral("Acciones") });
        view.reset(make_record_table(model, velto::palette_for("dark"), 64));
        view->resize(600, 400);
    }

    std::unique_ptr<QTableView> view;
    RecordTableModel* model = nullptr;
};

TEST_F(RecordTableView, FiftyThousandRowsAskOnlyForTheRowsInView)
{
    std::set<int> asked;
    model->reset_rows(50'000, [&asked](int row, int column, int role) {
        asked.insert(row);
        return numbered_cell(row, column, role);
    });
    view->show();
    QCoreApplication::processEvents();
    view->scrollToBottom();
    QCoreApplication::processEvents();
    EXPECT_GT(asked.size(), 0u);
    EXPECT_LT(asked.size(), 100u); // rows in view at both ends, never all of them
    EXPECT_TRUE(asked.contains(49'999));
    EXPECT_EQ(view->rowHeight(0), 64);
}

// A list longer than what is read asks for its next page once when the view reaches its end, and again
// only after that page is in.
TEST_F(RecordTableView, ReachingTheLastRowAsksOnceForTheNextPage)
{
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    int asked = 0;
    model->set_more_request([&asked] { ++asked; });
    model->reset_rows(100, numbered_cell);
    model->set_more_rows(true);
    view->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 0) << "the last row is not in view yet";
    view->scrollToBottom();
    QCoreApplication::processEvents();
    view->scrollToBottom();
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 1);
    model->append_rows(200);
    model->set_more_rows(true);
    view->scrollToBottom();
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(model->rowCount(), 200);
    model->append_rows(250);
    model->set_more_rows(false);
    view->scrollToBottom();
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 2) << "nothing follows the last page";
    model->reset_rows(5, numbered_cell);
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 2) << "a reset says nothing follows until told";
}

TEST_F(RecordTableView, IconsAndThumbnailsAnswerClicks)
{
    qor::testing::TempDir dir;
    const std::filesystem::path photo = dir.path() / "foto.png";
    std::ofstream(photo, std::ios::binary) << qor::testing::encode_image(qor::testing::solid(120, 80, Qt::red), "PNG");
    const QString path = QString::fromStdString(photo.string());
    model->reset_rows(2, [path](int row, int column, int role) -> QVariant {
        if (column == 0 && role == ImagePathRole) {
            return path;
        }
        if (column == 0 && role == Qt::DisplayRole) {
            return QStringLiteral("fila %1").arg(row);
        }
        if (column == 1 && role == ActionsRole) {
            return action_list(
                { { "EDIT", Qt::cyan, QStringLiteral("Editar") }, { "DELETE", Qt::red, QStringLiteral("Eliminar") } });
        }
        return {};
    });
    view->show();
    QSignalSpy actions(record_table_delegate(view.get()), &RecordTableDelegate::action_triggered);
    QSignalSpy thumbnails(record_table_delegate(view.get()), &RecordTableDelegate::thumbnail_clicked);

    const QRect second_actions = view->visualRect(model->index(1, 1));
    QTest::mouseClick(
        view->viewport(), Qt::LeftButton, {}, RecordTableDelegate::action_rect(second_actions, 1).center());
    ASSERT_EQ(actions.count(), 1);
    EXPECT_EQ(actions.at(0), (QVariantList { 1, 1, 1 }));
    // A click beside the icons is no action.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, second_actions.bottomRight() - QPoint(4, 4));
    EXPECT_EQ(actions.count(), 1);

    TRY_EXPECT_TRUE(record_table_delegate(view.get())->has_thumbnail(path));
    const QRect first_text = view->visualRect(model->index(0, 0));
    QTest::mouseClick(
        view->viewport(), Qt::LeftButton, {}, RecordTableDelegate::thumbnail_rect(first_text, 0).center());
    ASSERT_EQ(thumbnails.count(), 1);
    EXPECT_EQ(thumbnails.at(0), (QVariantList { 0, 0 }));
}

TEST(OpenUrl, ChatLinksAndFilesReachTheSeamExactly)
{
    std::vector<std::string> seen;
    ScopedUrlOpener opener([&seen](const std::string& url) {
        seen.push_back(url);
        return true;
    });
    EXPECT_TRUE(open_url("https://wa.me/1809?text=Hola%20%C3%81na%0A%26"));
    EXPECT_TRUE(open_file("/tmp/informe final.pdf"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "https://wa.me/1809?text=Hola%20%C3%81na%0A%26");
    EXPECT_EQ(QUrl(QString::fromStdString(seen[1])).toLocalFile(), QStringLiteral("/tmp/informe final.pdf"));
}

} // namespace
} // namespace qor::ui

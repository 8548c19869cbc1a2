/*
 * Exercises a table whose model keeps no cells: it holds a row count and a function that is asked
 * for a value by row, column and role. The fixture pairs that model with a real view, so a test
 * resets the rows, shows the view, lets events run, and then looks at painted pixels, delegate
 * signals or model answers. Clicks are aimed with the delegate's own rectangle helpers and come
 * back as row, column and icon index. The last test stands apart and checks that links and files
 * reach a replaceable opener.
 */
#include <QAbstractItemModelTester>
#include <QFont>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// Answers the display role alone, so fonts, colours, icons and badges come back invalid. Row
// 49999, column 1 gives "r49999c1", which lets a test tell from the text which cell was asked.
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
    // Attached before the first reset so that it watches the model's signals through each change
    // below; in Fatal mode a broken model contract aborts the run.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.columnCount(), 2);
    model.reset_rows(50'000, numbered_cell);
    EXPECT_EQ(model.rowCount(), 50'000);
    EXPECT_EQ(model.index(49'999, 1).data().toString(), QStringLiteral("r49999c1"));
    EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Dos"));
    // With two headings the valid sections are 0 and 1, so section 2 must give an invalid value.
    EXPECT_FALSE(model.headerData(2, Qt::Horizontal, Qt::DisplayRole).isValid());
    // A negative count has to end as an empty table, since a model may not report fewer than zero
    // rows.
    model.reset_rows(-3, numbered_cell);
    EXPECT_EQ(model.rowCount(), 0);
    // Rows without a cell function still exist, but reading one must give an invalid value instead
    // of calling an empty function.
    model.reset_rows(3, nullptr);
    EXPECT_FALSE(model.index(0, 0).data().isValid());
}

class RecordTableView : public ::testing::Test
{
protected:
    RecordTableView()
    {
        model = new RecordTableModel({ QStringLiteral("Texto"), QStringLiteral("Acciones") });
        // The 64 is the row height in pixels, which the scrolling test reads back with rowHeight.
        view.reset(make_record_table(model, velto::palette_for("dark"), 64));
        // At 64 pixels a row, a view 400 pixels high shows about six rows at once. The tests on
        // scrolling and paging rely on their row counts being far above that.
        view->resize(600, 400);
    }

    std::unique_ptr<QTableView> view;
    RecordTableModel* model = nullptr;
};

TEST_F(RecordTableView, FiftyThousandRowsAskOnlyForTheRowsInView)
{
    // A set keeps each row number once, so its size counts distinct rows however many columns and
    // roles are asked for.
    std::set<int> asked;
    model->reset_rows(50'000, [&asked](int row, int column, int role) {
        asked.insert(row);
        return numbered_cell(row, column, role);
    });
    // Events must run after the view is shown and again after the scroll, because layout and
    // painting happen there and painting is what asks for cells.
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
    // Counts requests only and appends nothing by itself, so the test decides when the next page
    // arrives.
    model->set_more_request([&asked] { ++asked; });
    model->reset_rows(100, numbered_cell);
    // Set after the reset, because a reset clears the flag, as the end of this test checks.
    model->set_more_rows(true);
    view->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 0) << "the last row is not in view yet";
    view->scrollToBottom();
    QCoreApplication::processEvents();
    // Scrolling to the same end again, with no page added in between, must not raise a second
    // request.
    view->scrollToBottom();
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 1);
    // The argument is the new total and not the number of rows added: going from 100 with
    // append_rows(200) leaves 200 rows, not 300.
    model->append_rows(200);
    // Saying again that more rows follow is part of each page's arrival; the next visit to the end
    // may then ask once more.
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
    // Five rows of 64 pixels take 320, so the last row is in view straight away and a leftover
    // flag would show up as a third request.
    model->reset_rows(5, numbered_cell);
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 2) << "a reset says nothing follows until told";
}

TEST_F(RecordTableView, IconsAndThumbnailsAnswerClicks)
{
    qor::testing::TempDir dir;
    const std::filesystem::path photo = dir.path() / "foto.png";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the view can try to read it.
    std::ofstream(photo, std::ios::binary) << qor::testing::encode_image(qor::testing::solid(120, 80, Qt::red), "PNG");
    const QString path = QString::fromStdString(photo.string());
    // The path is captured by value, so the cell function carries its own copy. Column 0 offers an
    // image and a text, column 1 offers icons, and other requests get an invalid value.
    model->reset_rows(2, [path](int row, int column, int role) -> QVariant {
        if (column == 0 && role == ImagePathRole) {
            return path;
        }
        if (column == 0 && role == Qt::DisplayRole) {
            return QStringLiteral("fila %1").arg(row);
        }
        if (column == 1 && role == ActionsRole) {
            // The order of this list gives the icons their indexes: EDIT is 0 and DELETE is 1.
            return action_list(
                { { "EDIT", Qt::cyan, QStringLiteral("Editar") }, { "DELETE", Qt::red, QStringLiteral("Eliminar") } });
        }
        return {};
    });
    view->show();
    QSignalSpy actions(record_table_delegate(view.get()), &RecordTableDelegate::action_triggered);
    QSignalSpy thumbnails(record_table_delegate(view.get()), &RecordTableDelegate::thumbnail_clicked);

    // Taken after the view is shown, since the cell's rectangle depends on the layout. Icon 1 of
    // row 1, column 1 must therefore report 1, 1, 1.
    const QRect second_actions = view->visualRect(model->index(1, 1));
    QTest::mouseClick(
        view->viewport(), Qt::LeftButton, {}, RecordTableDelegate::action_rect(second_actions, 1).center());
    ASSERT_EQ(actions.count(), 1);
    EXPECT_EQ(actions.at(0), (QVariantList { 1, 1, 1 }));
    // A click beside the icons is no action.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, second_actions.bottomRight() - QPoint(4, 4));
    EXPECT_EQ(actions.count(), 1);

    // The click on the thumbnail has to wait until the delegate holds the image for this path.
    TRY_EXPECT_TRUE(record_table_delegate(view.get())->has_thumbnail(path));
    const QRect first_text = view->visualRect(model->index(0, 0));
    QTest::mouseClick(
        view->viewport(), Qt::LeftButton, {}, RecordTableDelegate::thumbnail_rect(first_text, 0).center());
    ASSERT_EQ(thumbnails.count(), 1);
    EXPECT_EQ(thumbnails.at(0), (QVariantList { 0, 0 }));
}

// Screens whose cells are plain items keep their headings' fonts and colours and, when asked, their
// selectable rows, and still get the shared icons: the icons of a plain cell answer clicks and tooltips
// like any other.
TEST_F(RecordTableView, PlainCellsKeepHeadingRolesSelectionAndIcons)
{
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QFont bold;
    bold.setBold(true);
    // Roles are set for one section at a time. The checks below make sure a font on section 0
    // brings no colour with it, that section 2 stays invalid, and that the heading's text
    // survives.
    model->set_header_role(0, Qt::FontRole, bold);
    model->set_header_role(1, Qt::ForegroundRole, QColor(Qt::red));
    EXPECT_TRUE(model->headerData(0, Qt::Horizontal, Qt::FontRole).value<QFont>().bold());
    EXPECT_EQ(model->headerData(1, Qt::Horizontal, Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
    EXPECT_FALSE(model->headerData(0, Qt::Horizontal, Qt::ForegroundRole).isValid());
    EXPECT_FALSE(model->headerData(2, Qt::Horizontal, Qt::FontRole).isValid());
    EXPECT_EQ(model->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Texto"));

    // Each cell declares itself plain, and only rows 1 and 2 carry icons in column 1, which leaves
    // row 0 as the case with nothing to click.
    model->reset_rows(3, [](int row, int column, int role) -> QVariant {
        if (role == StandardCellRole) {
            return true;
        }
        if (column == 1 && role == ActionsRole && row > 0) {
            return action_list({ { "PRINT", Qt::cyan, QStringLiteral("Imprimir") },
                { "DELETE", Qt::red, QStringLiteral("Eliminar") } });
        }
        return numbered_cell(row, column, role);
    });
    // Rows start out unselectable; the flag appears only after set_selectable(true).
    EXPECT_FALSE(model->flags(model->index(0, 0)) & Qt::ItemIsSelectable);
    model->set_selectable(true);
    EXPECT_TRUE(model->flags(model->index(0, 0)) & Qt::ItemIsSelectable);

    view->show();
    // Plain cells with icons are drawn by the style, then the icons over them.
    QImage drawn(view->viewport()->size(), QImage::Format_ARGB32);
    // The picture is not compared with anything. Rendering is there to run the painting of plain
    // cells with and without icons.
    view->viewport()->render(&drawn);
    QSignalSpy actions(record_table_delegate(view.get()), &RecordTableDelegate::action_triggered);
    const QRect second = view->visualRect(model->index(2, 1));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, RecordTableDelegate::action_rect(second, 1).center());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, RecordTableDelegate::action_rect(second, 0).center());
    // The icons are clicked in reverse order, so the recorded indexes 1 and then 0 show that each
    // click found its own box.
    ASSERT_EQ(actions.count(), 2);
    EXPECT_EQ(actions.at(0), (QVariantList { 2, 1, 1 }));
    EXPECT_EQ(actions.at(1), (QVariantList { 2, 1, 0 }));
    // A row without icons has nothing to click.
    const QRect first = view->visualRect(model->index(0, 1));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, RecordTableDelegate::action_rect(first, 0).center());
    EXPECT_EQ(actions.count(), 2);

    // Wider boxes from the cell's edge: 44 pixels each, so the second icon spans 44 to 87.
    record_table_delegate(view.get())->set_standard_action_box(44);
    // Offset 80 falls in the second box (44 to 87) and gives icon 1, offset 2 falls in the first
    // and gives icon 0, and offset 92 lies past both. Three clicks thus add two signals, from 2 to
    // 4.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(second.left() + 80, second.center().y()));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(second.left() + 2, second.center().y()));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(second.left() + 92, second.center().y()));
    ASSERT_EQ(actions.count(), 4);
    EXPECT_EQ(actions.at(2), (QVariantList { 2, 1, 1 }));
    EXPECT_EQ(actions.at(3), (QVariantList { 2, 1, 0 }));
}

// What a cell asks of the delegate shows on screen: each case's role changes what the cell looks like.
TEST_F(RecordTableView, CellsShowItalicsLeadingIconsAndBadgesTheyAskFor)
{
    using Roles = std::map<int, QVariant>;
    QFont upright;
    QFont italic;
    italic.setItalic(true);
    const QVariant badge_text = QStringLiteral("VENTA");
    const QVariant badge_colour = QColor(0x4C, 0xAF, 0x50);
    // Puts the given roles in a single cell, paints the whole viewport and cuts out that cell's
    // rectangle, so two calls can be compared pixel by pixel.
    const auto drawn = [this](const Roles& roles) {
        // The roles are copied into the function because the model goes on using it after this
        // call, when a temporary argument would be gone.
        model->reset_rows(1, [roles](int row, int column, int role) -> QVariant {
            if (row != 0 || column != 0) {
                return {};
            }
            const auto found = roles.find(role);
            return found == roles.end() ? QVariant() : found->second;
        });
        view->show();
        QImage image(view->viewport()->size(), QImage::Format_ARGB32);
        view->viewport()->render(&image);
        return image.copy(view->visualRect(model->index(0, 0)));
    };
    // Two sets of roles for the same cell, differing in the feature named by the text, which is
    // printed when the pictures turn out equal.
    struct Case
    {
        const char* what;
        Roles without;
        Roles with;
    };
    // The starting set already holds whatever the feature needs. The badge icon cases, for
    // example, begin with the badge drawn, so a difference can come only from its icon.
    const std::vector<Case> cases {
        { "an italic text",
            { { Qt::DisplayRole, QStringLiteral("Calle 8") }, { Qt::FontRole, upright } },
            { { Qt::DisplayRole, QStringLiteral("Calle 8") }, { Qt::FontRole, italic } } },
        { "an icon before the text",
            { { Qt::DisplayRole, QStringLiteral("Ana") } },
            { { Qt::DisplayRole, QStringLiteral("Ana") }, { LeadingIconRole, leading_icon("PERSON", Qt::gray, 16) } } },
        { "a badge in a plain cell",
            { { StandardCellRole, true } },
            { { StandardCellRole, true }, { BadgeTextRole, badge_text }, { BadgeColorRole, badge_colour } } },
        { "a badge's icon in a plain cell",
            { { StandardCellRole, true }, { BadgeTextRole, badge_text }, { BadgeColorRole, badge_colour } },
            { { StandardCellRole, true },
                { BadgeTextRole, badge_text },
                { BadgeColorRole, badge_colour },
                { BadgeIconRole, QStringLiteral("SHOPPING_CART_ROUNDED") } } },
        { "a badge's icon under a text",
            { { Qt::DisplayRole, QStringLiteral("Ana") },
                { BadgeTextRole, badge_text },
                { BadgeColorRole, badge_colour } },
            { { Qt::DisplayRole, QStringLiteral("Ana") },
                { BadgeTextRole, badge_text },
                { BadgeColorRole, badge_colour },
                { BadgeIconRole, QStringLiteral("SHOPPING_CART_ROUNDED") } } },
    };
    for (const Case& one : cases) {
        EXPECT_NE(drawn(one.with), drawn(one.without)) << one.what;
    }

    // The icon before the text only shows: a click on it is no action.
    QSignalSpy actions(record_table_delegate(view.get()), &RecordTableDelegate::action_triggered);
    (void)drawn(
        { { Qt::DisplayRole, QStringLiteral("Ana") }, { LeadingIconRole, leading_icon("PERSON", Qt::gray, 16) } });
    // Aims at the place where action icon 0 would be if the cell had one.
    QTest::mouseClick(view->viewport(),
        Qt::LeftButton,
        {},
        RecordTableDelegate::action_rect(view->visualRect(model->index(0, 0)), 0).center());
    EXPECT_EQ(actions.count(), 0);
}

TEST_F(RecordTableView, TheBusySignStaysInTheMiddleOfWhatIsShownWhileTheRowsScroll)
{
    // 500 rows of 64 pixels are 32,000 pixels high, so both ends and the middle are real scroll
    // positions.
    model->reset_rows(500, numbered_cell);
    view->show();
    set_table_busy(view.get(), true, velto::palette_for("dark"));
    // Looked up by object name among the viewport's children. Scrolling a viewport moves its child
    // widgets along with the rows, so the ring stays centred only if it is put back each time.
    auto* ring = view->viewport()->findChild<QWidget*>(QStringLiteral("table_busy"));
    ASSERT_NE(ring, nullptr);
    const QPoint middle = ring->geometry().center();
    EXPECT_TRUE(view->viewport()->rect().contains(middle));
    for (const auto scroll : { &QTableView::scrollToBottom, &QTableView::scrollToTop }) {
        (view.get()->*scroll)();
        QCoreApplication::processEvents();
        EXPECT_EQ(ring->geometry().center(), middle);
    }
    // Moves through the scroll bar, which covers a position between the two ends.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(ring->geometry().center(), middle);
}

TEST(OpenUrl, ChatLinksAndFilesReachTheSeamExactly)
{
    std::vector<std::string> seen;
    // Stands in for the system's opener and records what it gets; its true result is what makes
    // both calls below succeed.
    ScopedUrlOpener opener([&seen](const std::string& url) {
        seen.push_back(url);
        return true;
    });
    // The link is already percent-encoded and must arrive unchanged. Encoding it again would turn
    // %20 into %2520, and decoding %26 would let an ampersand cut the message short.
    EXPECT_TRUE(open_url("https://wa.me/1809?text=Hola%20%C3%81na%0A%26"));
    EXPECT_TRUE(open_file("/tmp/informe final.pdf"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "https://wa.me/1809?text=Hola%20%C3%81na%0A%26");
    // A path travels as a file URL, so it is compared after being turned back into a local path,
    // where the space must reappear.
    EXPECT_EQ(QUrl(QString::fromStdString(seen[1])).toLocalFile(), QStringLiteral("/tmp/informe final.pdf"));
}

} // namespace
} // namespace qor::ui

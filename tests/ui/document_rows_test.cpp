#include <QTableView>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "ui/velto/tokens.hpp"
#include "ui/views/facturas/document_table.hpp"
#include "ui/worker.hpp"

namespace qor::ui::facturas {
namespace {

// Years of documents, each with its lines, are freed on a worker when the table lets go of them (a new
// list shown, the screen left), never on the UI thread.
TEST(DocumentRows, TheLastHolderFreesTheDocumentsOnAWorker)
{
    std::atomic<QThread*> freed_on { nullptr };
    const auto record = [&freed_on](const char* id) {
        auto* document = new documents::DocumentRecord;
        document->type = std::string(documents::TYPE_SALE);
        document->id_str = id;
        return std::shared_ptr<const documents::DocumentRecord>(
            document, [&freed_on](const documents::DocumentRecord* doomed) {
                freed_on.store(QThread::currentThread());
                delete doomed;
            });
    };
    const velto::VeltoPalette palette = velto::palette_for("dark");
    std::unique_ptr<QTableView> table(make_document_table(palette, nullptr));
    {
        DocumentRows shown({ record("S-1"), record("S-2") });
        show_documents(table.get(), shown, palette);
        ASSERT_EQ(table->model()->rowCount(), 2);
        EXPECT_EQ(shown.item(1)->id_str, "S-2");
        EXPECT_EQ(shown.item(2), nullptr);
    }
    worker_pool().waitForDone();
    EXPECT_EQ(freed_on.load(), nullptr) << "the table still shows them";

    show_documents(table.get(), DocumentRows({}), palette);
    EXPECT_EQ(table->model()->rowCount(), 1);
    worker_pool().waitForDone();
    ASSERT_NE(freed_on.load(), nullptr);
    EXPECT_NE(freed_on.load(), QThread::currentThread());
}

} // namespace
} // namespace qor::ui::facturas

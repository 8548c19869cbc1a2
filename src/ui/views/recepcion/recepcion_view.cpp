#include "ui/views/recepcion/recepcion_view.hpp"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "ui/page.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/recepcion/intake_state.hpp"

namespace qor::ui {

namespace intake_parts {

namespace {

QWidget* build(const std::shared_ptr<IntakeState>& state)
{
    IntakeState& s = *state;
    QWidget* root = velto::screen_root(QStringLiteral("recepcion_view"), s.palette, intake_rules(s.palette));
    s.root = root;
    // The connection keeps the state as long as the screen lives; late worker results are dropped.
    QObject::connect(root, &QObject::destroyed, [state] { state->preview_loads.invalidate(); });

    const FormFields fields = make_fields(s);
    make_lock_and_photo_areas(s, root);
    s.render_pending_gallery();
    QWidget* radios = lock_choice(s);
    make_save_button(s);
    s.change_security_mode(MODE_PATTERN);

    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    column->addLayout(intake_header(s, root));
    auto* body = row_layout(0);
    body->setAlignment(Qt::AlignTop);
    column->addLayout(body, 1);
    body->addWidget(equipment_column(s, fields, root), 2);
    body->addSpacing(20);
    body->addWidget(security_column(s, radios, root), 1);
    return root;
}

} // namespace

} // namespace intake_parts

QWidget* RecepcionView(Page& page, const UserData& user_data)
{
    const ScreenContext context = screen_context(page, user_data);
    auto state = std::make_shared<intake_parts::IntakeState>();
    state->page = context.page;
    state->user = *context.user;
    state->palette = context.palette;
    state->motion = context.motion;
    state->language = context.language;
    state->currency = context.currency;
    state->database = context.database;
    state->gallery_service = std::make_shared<business::EquipmentGalleryService>(state->database->SessionLocal);
    state->ledger_service = std::make_shared<business::ClientLedgerService>(state->database->SessionLocal);
    return intake_parts::build(state);
}

} // namespace qor::ui

#include "ui/views/vistrel/state.hpp"

namespace qor::ui::vistrel_parts {

namespace {

QWidget* labelled(const QString& spanish, QWidget* control, int width = 0)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(velto::make_text(spanish, box));
    column->addWidget(control);
    if (width > 0) {
        box->setFixedWidth(width);
    }
    return box;
}

} // namespace

/// The summary card: the inspection's facts, its condition score, its status and the report export.
QWidget* summary_card(VistrelState& state, QWidget* meta_box, QWidget* badge_box, QWidget* root)
{
    const VeltoPalette& palette = state.palette;
    Page& page = *state.page;
    VistrelState* s = &state;
    auto* summary_row = new velto::ResponsiveRow(12);
    summary_row->add(meta_box, velto::ColumnSpans { { "sm", 12 }, { "md", 7 } });
    auto* figures = new QWidget;
    auto* figures_row = new QHBoxLayout(figures);
    figures_row->setContentsMargins(0, 0, 0, 0);
    figures_row->setSpacing(14);
    auto* score_column = new QVBoxLayout;
    score_column->setSpacing(0);
    score_column->addWidget(styled(QStringLiteral("CONDICIÓN"), 9, false, palette.text_muted));
    score_column->addWidget(state.score_text);
    figures_row->addLayout(score_column);
    auto* status_column = new QVBoxLayout;
    status_column->setSpacing(6);
    status_column->addWidget(badge_box);
    status_column->addWidget(state.progress_text);
    figures_row->addLayout(status_column, 1);
    auto* export_button =
        velto::make_button(QStringLiteral("Exportar PDF"), velto::ButtonKind::Outlined, "PICTURE_AS_PDF_ROUNDED");
    export_button->setObjectName(QStringLiteral("export_pdf_button"));
    export_button->setIcon(velto::make_icon("PICTURE_AS_PDF_ROUNDED", velto::to_qcolor(palette.accent), 18));
    QObject::connect(export_button, &QPushButton::clicked, root, guarded(page, [s, export_button] {
        s->export_report(export_button);
    }));
    figures_row->addWidget(export_button, 0, Qt::AlignVCenter);
    summary_row->add(figures, velto::ColumnSpans { { "sm", 12 }, { "md", 5 } });
    velto::CardOptions card;
    card.padding = 14;
    card.radius = velto::VeltoRadii::LARGE;
    card.motion = state.motion;
    card.border_color = palette.accent;
    return velto::velto_card(summary_row, palette, card);
}

/// The evidence of the eight views beside the inspections' history.
QWidget* evidence_row(VistrelState& state, QWidget* angles_box, QWidget* history_box)
{
    const VeltoPalette& palette = state.palette;
    auto* middle = new velto::ResponsiveRow(12);
    auto* evidence = new QWidget;
    auto* evidence_column = new QVBoxLayout(evidence);
    evidence_column->setContentsMargins(0, 0, 0, 0);
    evidence_column->setSpacing(10);
    auto* evidence_header = new QHBoxLayout;
    evidence_header->addWidget(styled(QStringLiteral("Evidencia 360°"), 17, true, palette.text));
    evidence_header->addStretch(1);
    evidence_header->addWidget(velto::velto_badge(QStringLiteral("8 VISTAS"), palette, palette.accent));
    evidence_column->addLayout(evidence_header);
    evidence_column->addWidget(angles_box);
    middle->add(evidence, velto::ColumnSpans { { "sm", 12 }, { "xl", 9 } });
    auto* history_content = new QWidget;
    auto* history_column = new QVBoxLayout(history_content);
    history_column->setContentsMargins(0, 0, 0, 0);
    history_column->setSpacing(9);
    history_column->addWidget(styled(QStringLiteral("Historial"), 16, true, palette.text));
    history_column->addWidget(styled(QStringLiteral("Inspecciones recibidas del móvil"), 9, false, palette.text_muted));
    history_column->addWidget(labelled(QStringLiteral("Inspección"), state.inspection_box));
    history_column->addWidget(history_box);
    velto::CardOptions card;
    card.padding = 12;
    card.radius = velto::VeltoRadii::MEDIUM;
    card.motion = state.motion;
    card.bgcolor = palette.surface_high;
    middle->add(velto::velto_card(history_content, palette, card), velto::ColumnSpans { { "sm", 12 }, { "xl", 3 } });
    return middle;
}

/// A titled card of the detail: an icon, a title over a hint, something beside them, then the body.
QWidget* titled_section(const VistrelState& state,
    std::string_view icon,
    const std::string& color,
    const char* title,
    const char* subtitle,
    QWidget* extra,
    QWidget* body)
{
    const VeltoPalette& palette = state.palette;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(9);
    header->addWidget(velto::velto_icon(icon, color, palette, 18, 38));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(styled(QString::fromUtf8(title), 16, true, palette.text));
    auto* hint = styled(QString::fromUtf8(subtitle), 9, false, palette.text_muted);
    hint->setWordWrap(true);
    texts->addWidget(hint);
    header->addLayout(texts, 1);
    header->addWidget(extra);
    column->addLayout(header);
    column->addWidget(body);
    velto::CardOptions card;
    card.padding = 12;
    card.radius = velto::VeltoRadii::MEDIUM;
    card.motion = state.motion;
    return velto::velto_card(content, palette, card);
}

QHBoxLayout* viewer_header(const VeltoPalette& palette)
{
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(velto::velto_icon("SHIELD_ROUNDED", palette.accent, palette, 27, 52));
    auto* heading = new QVBoxLayout;
    heading->setSpacing(1);
    heading->addWidget(data_label(QStringLiteral("QOR Vistrel"), 24, true, palette.text));
    auto* subtitle = styled(QStringLiteral("Centro de evidencia visual sincronizada"), 11, false, palette.text_muted);
    subtitle->setWordWrap(true);
    heading->addWidget(subtitle);
    header->addLayout(heading, 1);
    return header;
}

/// The filters: the search field, the phase and the status.
QWidget* filters_card(VistrelState& state, QWidget* search_field)
{
    const VeltoPalette& palette = state.palette;
    auto* filters = new velto::ResponsiveRow(10);
    filters->add(search_field, velto::ColumnSpans { { "sm", 12 }, { "md", 6 } });
    filters->add(labelled(QStringLiteral("Fase"), state.phase_filter), velto::ColumnSpans { { "sm", 6 }, { "md", 3 } });
    filters->add(
        labelled(QStringLiteral("Estado"), state.status_filter), velto::ColumnSpans { { "sm", 6 }, { "md", 3 } });
    velto::CardOptions filter_card;
    filter_card.padding = 10;
    filter_card.radius = velto::VeltoRadii::MEDIUM;
    filter_card.motion = state.motion;
    filter_card.bgcolor = palette.surface_high;
    return velto::velto_card(filters, palette, filter_card);
}

/// The synchronised repair to look at and the refresh button.
QWidget* selector_card(VistrelState& state, QWidget* root)
{
    const VeltoPalette& palette = state.palette;
    Page& page = *state.page;
    VistrelState* s = &state;
    auto* selector = new QWidget;
    auto* selector_row = new QHBoxLayout(selector);
    selector_row->setContentsMargins(0, 0, 0, 0);
    selector_row->setSpacing(9);
    selector_row->addWidget(labelled(QStringLiteral("Equipo sincronizado"), state.equipment_box), 1);
    auto* refresh = velto::make_icon_button(
        "REFRESH_ROUNDED", velto::to_qcolor(palette.accent), QStringLiteral("Actualizar datos sincronizados"));
    refresh->setObjectName(QStringLiteral("refresh_button"));
    QObject::connect(refresh, &QToolButton::clicked, root, guarded(page, [s] { s->apply_filters(); }));
    selector_row->addWidget(refresh, 0, Qt::AlignBottom);
    velto::CardOptions selector_card;
    selector_card.padding = 10;
    selector_card.radius = velto::VeltoRadii::MEDIUM;
    selector_card.motion = state.motion;
    return velto::velto_card(selector, palette, selector_card);
}

/// The filters' controls: the search field (returned, the edit kept in the state), the phase and the status.
QWidget* make_filters(VistrelState& state)
{
    const VeltoPalette& palette = state.palette;
    velto::TextFieldTexts search_texts;
    search_texts.label = QStringLiteral("Buscar equipo escaneado");
    search_texts.hint = QStringLiteral("Cliente, teléfono, marca, modelo o serie");
    auto* search_field = velto::make_text_field(search_texts);
    search_field->setObjectName(QStringLiteral("search"));
    state.search = velto::text_field_edit(search_field);
    state.search->setObjectName(QStringLiteral("search_edit"));
    state.search->addAction(
        velto::make_icon("SEARCH_ROUNDED", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    std::vector<velto::DropdownOption> phases { { QStringLiteral("ALL"), QStringLiteral("Todas") } };
    for (const std::string_view phase : business::INSPECTION_TYPES) {
        phases.push_back({ qs(std::string(phase)), qs(phase_label(phase)) });
    }
    state.phase_filter = velto::make_dropdown(phases);
    state.phase_filter->setObjectName(QStringLiteral("phase_filter"));
    state.status_filter = velto::make_dropdown({ { QStringLiteral("ALL"), QStringLiteral("Todos") },
        { QStringLiteral("COMPLETE"), QStringLiteral("Completas") },
        { QStringLiteral("DRAFT"), QStringLiteral("En progreso") } });
    state.status_filter->setObjectName(QStringLiteral("status_filter"));
    return search_field;
}

/// What the controls do: the drop-downs report only the user's changes, not those a load makes.
void connect_controls(VistrelState* s, QWidget* root)
{
    Page& page = *s->page;
    const auto when_user = [s](auto fn) {
        return [s, fn] {
            if (!s->filling) {
                fn();
            }
        };
    };
    QObject::connect(s->search, &QLineEdit::textChanged, root, guarded(page, [s] { s->apply_filters(); }));
    QObject::connect(s->phase_filter,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->apply_filters(); })));
    QObject::connect(s->status_filter,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->apply_filters(); })));
    QObject::connect(s->equipment_box,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->equipment_changed(); })));
    QObject::connect(s->inspection_box,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->select_inspection(VistrelState::value_of(s->inspection_box)); })));
    QObject::connect(s->baseline_box,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->render_comparison_request(); })));
    QObject::connect(s->current_box,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->render_comparison_request(); })));
}

QWidget* phase_pickers(VistrelState& state)
{
    auto* pickers = new QWidget;
    auto* row = new QHBoxLayout(pickers);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(9);
    row->addWidget(labelled(QStringLiteral("Comparar desde"), state.baseline_box, 150));
    row->addWidget(labelled(QStringLiteral("Contra"), state.current_box, 150));
    return pickers;
}

} // namespace qor::ui::vistrel_parts

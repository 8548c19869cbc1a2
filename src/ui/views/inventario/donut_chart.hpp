#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <vector>

namespace qor::ui {

/// One section of a donut chart.
struct DonutSection
{
    double value = 0;
    QColor color;
    QString title;
};

/// A donut chart drawn in proportion to its sections' values, with a gap between them and a hole in
/// the middle.
class DonutChart final : public QWidget
{
    Q_OBJECT

public:
    explicit DonutChart(QWidget* parent = nullptr);
    void set_sections(std::vector<DonutSection> sections, const QColor& title_color);
    [[nodiscard]] const std::vector<DonutSection>& sections() const noexcept
    {
        return m_sections;
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<DonutSection> m_sections;
    QColor m_title_color;
};

} // namespace qor::ui

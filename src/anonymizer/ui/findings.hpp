// The findings of the Session as the review step shows them: one row per value (kind and
// normalized value) and the filter and sort over those rows. The rows are grouped once per
// rebuild, and everything a paint, a sort or a filter pass needs is kept per row, so that a
// batch of a hundred thousand findings stays responsive.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <optional>
#include <string>
#include <vector>

#include "anonymizer/core/session/session.hpp"

namespace anonymizer::ui {

// Over the selected findings that are not continuations: distinct non-empty tokens and the
// number of such findings.
struct SelectionCounts {
  size_t tokens = 0;
  size_t mentions = 0;
};
SelectionCounts selection_counts(const std::vector<Finding>& findings);

class FindingsModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kHide, kKind, kValue, kMentions, kConfidence, kToken, kSource, kColumnCount };

  explicit FindingsModel(Session& session, QObject* parent = nullptr);

  // Regroups the findings (after edits that add, remove or regroup them).
  void rebuild();
  // Announces that every cell may have changed (after edits of selection only); emits changed.
  void refresh();

  // Indexes into the Session's findings of one row's group, in order of appearance.
  const std::vector<size_t>& group(int row) const { return groups[static_cast<size_t>(row)]; }
  // The first finding of a row, which stands for its group.
  const Finding& first(int row) const;
  // Distinct cells of financial columns holding a selected finding, from the mentions found at
  // the last rebuild (selection changes do not move findings between cells).
  int financial_selected_count() const;
  // Non-blank cells of financial columns, as at the last rebuild.
  int financial_count() const { return financial_count_; }
  // Whether a row passes the filter: `query` is already case folded (UTF-8).
  bool accepts(int row, const std::string& query, const std::string& kind,
               const std::string& file_id, const std::string& confidence) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  std::vector<std::vector<size_t>> groups;

 signals:
  void changed();

 private:
  // What a row shows and filters by that does not change until the next rebuild.
  struct Row {
    QString kind_label;
    QString value;
    QString source;
    int mentions = 0;
    bool all_high = true;
    bool any_low = false;
    bool any_high = false;
    std::vector<std::string> file_ids;  // distinct, in order of appearance
    // Case folded when a query first needs them: surface and norm; kind label and file names.
    mutable std::optional<std::pair<std::string, std::string>> folded;
  };

  Qt::CheckState check_state(int row) const;
  QString tool_tip(int row) const;

  // The findings were replaced since the last rebuild: rows show nothing until the next one.
  bool stale() const { return session_.findings.size() != grouped_count_; }

  Session& session_;
  std::vector<Row> rows_;
  size_t grouped_count_ = 0;
  FinancialMentions financial_;
  int financial_count_ = 0;
};

class FindingsFilter : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  explicit FindingsFilter(FindingsModel& model, QObject* parent = nullptr);

  // Empty values do not restrict; the query is case folded here.
  void update_filter(const QString& query, const QString& kind, const QString& file_id,
                     const QString& confidence);

  std::string query;
  std::string kind;
  std::string file_id;
  std::string confidence;

 protected:
  bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

 private:
  FindingsModel& model_;
};

}  // namespace anonymizer::ui

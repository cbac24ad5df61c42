/*
 * Turns the session's flat list of findings into table rows, one per value, and filters them.
 * rebuild() groups finding indexes and caches what each row shows; data(), accepts() and the tool
 * tip read that cache together with the live findings. Ticking a row writes the selection back to
 * the session and signals the change. Cached indexes are valid only for the list they were built
 * from, so rebuild() has to follow any edit that adds, removes or regroups findings.
 */
#include "anonymizer/ui/findings.hpp"

#include <QColor>
#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/ui/components.hpp"

namespace anonymizer::ui {

namespace {

// In the order of the Column enum, because headerData() indexes it by section. A new column needs
// an entry at the same place in both.
const char* const kHeaders[] = {
    "Скрыть", "Категория", "Найденное значение", "Упоминаний", "Уверенность", "Токен", "Источник"};
// Limits the places listed in a tool tip, so a value with thousands of mentions does not fill the
// screen.
constexpr int kTipPlaces = 30;

// Borrows both strings to avoid copying them for each finding, so they must outlive the map that
// uses the key. Equality compares the text, not the pointers.
struct ValueKey {
  const std::string* kind;
  const std::u32string* norm;
  bool operator==(const ValueKey& other) const {
    return *kind == *other.kind && *norm == *other.norm;
  }
};

// Hashes the pointed-to text, so keys that compare equal also hash equal.
struct ValueKeyHash {
  size_t operator()(const ValueKey& key) const {
    return std::hash<std::string>()(*key.kind) * 31 + std::hash<std::u32string>()(*key.norm);
  }
};

}  // namespace

SelectionCounts selection_counts(const std::vector<Finding>& findings) {
  // Tokens are "[[KIND_NNN]]": a bit per kind and number counts them without hashing text;
  // anything else is counted by its text.
  std::array<std::vector<bool>, TYPES.size()> seen;
  // Views into the findings' own tokens, valid because the findings do not change during the call.
  std::unordered_set<std::string_view> other;
  SelectionCounts counts;
  for (const Finding& f : findings) {
    if (!f.selected || f.continuation) continue;
    ++counts.mentions;
    const std::string_view token = f.token;
    // A finding without a token has already been counted as a mention but adds no token.
    if (token.empty()) continue;
    // The last underscore separates the number, so a kind code may contain underscores itself.
    const size_t underscore = token.rfind('_');
    long long number = -1;
    size_t kind = TYPES.size();
    if (token.starts_with("[[") && token.ends_with("]]") && underscore != std::string_view::npos) {
      // For "[[ORG_001]]" the size is 11 and the underscore is at 5, so 11 - 5 - 3 = 3 characters
      // from position 6 give "001", and the code below is "ORG".
      const std::string_view digits = token.substr(underscore + 1, token.size() - underscore - 3);
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // Only the spelling make_token gives: at least three digits, no other leading zeros.
      if (error != std::errc() || end != digits.data() + digits.size() ||
          digits.size() != std::max<size_t>(3, std::to_string(number).size()) ||
          number > 10'000'000) {
        // from_chars may already have stored a value. "[[ORG_0001]]" parses as 1 but has four
        // digits instead of three, so it is counted by text and stays distinct from "[[ORG_001]]".
        // The upper limit on the number keeps one kind's bits to about 1.25 MB.
        number = -1;
      }
      const std::string_view code = token.substr(2, underscore - 2);
      // An unknown code makes find() return the end, which gives TYPES.size() and sends the token
      // to the text set.
      kind = static_cast<size_t>(std::find(TYPES.begin(), TYPES.end(), code) - TYPES.begin());
    }
    if (number < 0 || kind == TYPES.size()) {
      if (other.insert(token).second) ++counts.tokens;
      continue;
    }
    std::vector<bool>& bits = seen[kind];
    // Grows on demand; added bits start as false and existing ones are kept.
    if (bits.size() <= static_cast<size_t>(number)) bits.resize(static_cast<size_t>(number) + 1);
    if (!bits[static_cast<size_t>(number)]) {
      bits[static_cast<size_t>(number)] = true;
      ++counts.tokens;
    }
  }
  return counts;
}

// Does not group anything: the model has no rows until rebuild() runs. The session is held by
// reference and must outlive the model.
FindingsModel::FindingsModel(Session& session, QObject* parent)
    : QAbstractTableModel(parent), session_(session) {}

// Relies on groups never being empty: rebuild() creates a group just before it adds that group's
// first index. The row must exist and the findings must be those of the last rebuild.
const Finding& FindingsModel::first(int row) const {
  return session_.findings[group(row).front()];
}

// Works in two passes: the first assigns findings to groups, the second derives the cached row
// from each group. Both lie between the reset calls, so views drop their old indexes and read the
// new rows afterwards.
void FindingsModel::rebuild() {
  beginResetModel();
  groups.clear();
  rows_.clear();
  const std::vector<Finding>& findings = session_.findings;
  std::unordered_map<ValueKey, size_t, ValueKeyHash> index;
  // The forms of a person joined to the full name are one value: the full name's.
  std::unordered_map<std::string, std::u32string> joined;
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    if (f.overridden) continue;
    const std::u32string* norm = &f.norm.str();
    if (f.group.starts_with(kPersonLinkPrefix)) {
      // The text after the prefix is decoded once per group. Pointers to the map's values stay
      // valid when it grows, so the key can keep pointing at them.
      auto [it, added] = joined.try_emplace(f.group);
      if (added) it->second = utf8_to_u32(f.group.view().substr(kPersonLinkPrefix.size()));
      norm = &it->second;
    }
    // groups.size() is the index the next new group will get; for a known key it is ignored and
    // the existing index is used.
    const auto [it, added] = index.try_emplace(ValueKey{&f.entity_type.str(), norm}, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  // Counts overridden findings too, although they get no row, because stale() compares against the
  // size of the whole list.
  grouped_count_ = findings.size();
  rows_.reserve(groups.size());
  for (const std::vector<size_t>& members : groups) {
    const Finding& lead = findings[members.front()];
    Row row;
    row.kind_label = qs(type_label(lead.entity_type));
    row.value = qs32(lead.surface);
    // Takes the first member that is not a linked form. If all are linked, the lead's surface set
    // above remains.
    for (size_t i : members) {
      if (findings[i].group.starts_with(kPersonLinkPrefix)) continue;
      row.value = qs32(findings[i].surface);  // a joined person shows its full name
      break;
    }
    row.source = qs(lead.file_name);
    if (!lead.sheet.empty()) {
      row.source += QStringLiteral(" · ") + qs(lead.sheet) + QLatin1Char('!') + qs(lead.cell);
    } else {
      row.source += QStringLiteral(" · ") + qs(lead.cell);
    }
    for (size_t i : members) {
      const Finding& f = findings[i];
      if (!f.continuation) ++row.mentions;
      (f.confidence == "low" ? row.any_low : row.any_high) = true;
      // Confidence other than "low" sets any_high, but only "high" keeps all_high. A value that is
      // neither therefore passes the "high" filter while its row is displayed as needing a check.
      if (f.confidence != "high") row.all_high = false;
      if (std::find(row.file_ids.begin(), row.file_ids.end(), f.file_id) == row.file_ids.end()) {
        row.file_ids.push_back(f.file_id);
      }
    }
    rows_.push_back(std::move(row));
  }
  financial_ = session_.financial_mentions();
  financial_count_ = session_.financial_count();
  endResetModel();
}

void FindingsModel::refresh() {
  // With no rows there is no valid index to announce, yet changed() is still emitted for
  // listeners.
  if (!groups.empty()) {
    emit dataChanged(index(0, 0), index(rowCount() - 1, kColumnCount - 1));
  }
  emit changed();
}

// Cheap tests on cached fields come first and the text search last. A row with both low and other
// confidence passes either confidence filter.
bool FindingsModel::accepts(int row, const std::string& query, const std::string& kind,
                            const std::string& file_id, const std::string& confidence) const {
  if (stale()) return false;
  const Row& r = rows_[static_cast<size_t>(row)];
  if (!kind.empty() && first(row).entity_type != kind) return false;
  if (!file_id.empty() &&
      std::find(r.file_ids.begin(), r.file_ids.end(), file_id) == r.file_ids.end()) {
    return false;
  }
  if (confidence == "low" && !r.any_low) return false;
  if (confidence == "high" && !r.any_high) return false;
  if (query.empty()) return true;
  // Filled on first use inside a const method, hence the mutable field. rebuild() replaces the
  // rows and so discards the cached text.
  if (!r.folded) {
    const Finding& lead = first(row);
    std::string names;
    for (size_t i : group(row))
      names += ' ' + session_.findings[i].file_name.str();
    r.folded.emplace(case_fold_utf8(u32_to_utf8(lead.surface) + ' ' + u32_to_utf8(lead.norm)),
                     case_fold_utf8(std::string(type_label(lead.entity_type)) + names));
  }
  // Tokens change with the selection, so they are folded here ("[[ORG_001]]" folds to lower
  // case ASCII).
  std::string text = r.folded->first;
  // The spaces keep a query without spaces from matching across the border of two fields.
  text += ' ';
  text += case_fold_utf8(first(row).token);
  text += ' ';
  text += r.folded->second;
  return text.find(query) != std::string::npos;
}

int FindingsModel::financial_selected_count() const {
  return session_.financial_selected_count(financial_);
}

// With three members, two selected give a partial check, three a full one and none an empty one.
Qt::CheckState FindingsModel::check_state(int row) const {
  size_t selected = 0;
  const std::vector<size_t>& members = group(row);
  for (size_t i : members) {
    if (session_.findings[i].selected) ++selected;
  }
  if (selected == 0) return Qt::Unchecked;
  return selected == members.size() ? Qt::Checked : Qt::PartiallyChecked;
}

QString FindingsModel::tool_tip(int row) const {
  const Finding& lead = first(row);
  QStringList lines{qs32(lead.surface), QStringLiteral("Нормализовано: ") + qs32(lead.norm),
                    qs(lead.reason)};
  QStringList forms;
  for (size_t i : group(row)) {
    const QString form = qs32(session_.findings[i].surface);
    if (!forms.contains(form)) forms << form;
  }
  // Spellings are listed only when the group has more than one, as a single form would repeat the
  // first line.
  if (forms.size() > 1) lines << QStringLiteral("Формы: ") + forms.join(QStringLiteral("; "));
  int shown = 0;
  for (size_t i : group(row)) {
    // The count is compared before it is raised, so exactly 30 places are listed and the 31st ends
    // the loop.
    if (shown++ == kTipPlaces) break;
    const Finding& f = session_.findings[i];
    lines << qs(f.file_name) + QStringLiteral(" · ") + qs(f.sheet) + QStringLiteral(" · ") +
                 qs(f.cell);
  }
  return lines.join(QLatin1Char('\n'));
}

int FindingsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(groups.size());
}

int FindingsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant FindingsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || stale()) return {};
  const int row = index.row();
  const Row& r = rows_[static_cast<size_t>(row)];
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      switch (column) {
        case kHide:
          return QString();
        case kKind:
          return r.kind_label;
        case kValue:
          return r.value;
        case kMentions:
          // Returned as a number, so the proxy sorts 10 after 9 instead of comparing text.
          return r.mentions;
        case kConfidence:
          return r.all_high ? QStringLiteral("Высокая") : QStringLiteral("Проверить");
        case kToken: {
          const Finding& lead = first(row);
          // The first finding speaks for the group, so a partly selected row shows its token only
          // if that finding is selected.
          return lead.selected ? qs(lead.token) : QStringLiteral("Оставить");
        }
        case kSource:
          return r.source;
        default:
          return {};
      }
    case Qt::CheckStateRole:
      // Other columns return an empty variant, which tells the view to draw no checkbox there.
      return column == kHide ? QVariant(check_state(row)) : QVariant();
    case Qt::ForegroundRole:
      if (column == kConfidence) return QColor(r.all_high ? "#15966B" : "#B07A2D");
      if (column == kToken && first(row).selected) return QColor("#6655F5");
      return {};
    case Qt::TextAlignmentRole:
      if (column == kHide || column == kMentions) return int(Qt::AlignCenter);
      return {};
    case Qt::ToolTipRole:
      return tool_tip(row);
    default:
      return {};
  }
}

bool FindingsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != kHide || role != Qt::CheckStateRole ||
      index.row() >= rowCount() || stale()) {
    return false;
  }
  // Anything but a full check, a partial one included, deselects the whole group.
  session_.select_findings(group(index.row()), value.toInt() == Qt::Checked);
  // The whole row is announced because the token column changes with the checkbox. The parameter
  // hides the method index(), hence this->.
  emit dataChanged(this->index(index.row(), 0), this->index(index.row(), kColumnCount - 1));
  emit changed();
  return true;
}

Qt::ItemFlags FindingsModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() == kHide) flags |= Qt::ItemIsUserCheckable;
  return flags;
}

QVariant FindingsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return section + 1;
  if (section < 0 || section >= kColumnCount) return {};
  return QString::fromUtf8(kHeaders[section]);
}

FindingsFilter::FindingsFilter(FindingsModel& model, QObject* parent)
    : QSortFilterProxyModel(parent), model_(model) {
  setSourceModel(&model);
  // Makes the proxy filter and sort again when the model reports changed data, for example after a
  // row is ticked.
  setDynamicSortFilter(true);
}

void FindingsFilter::update_filter(const QString& query_, const QString& kind_,
                                   const QString& file_id_, const QString& confidence_) {
  // accepts() compares with folded text, so the query is folded here once rather than for each
  // row.
  query = case_fold_utf8(query_.toStdString());
  kind = kind_.toStdString();
  file_id = file_id_.toStdString();
  confidence = confidence_.toStdString();
  invalidateFilter();
}

bool FindingsFilter::filterAcceptsRow(int source_row, const QModelIndex&) const {
  // The row is already numbered as in the source model, so it needs no mapping from the sorted
  // view.
  return model_.accepts(source_row, query, kind, file_id, confidence);
}

}  // namespace anonymizer::ui

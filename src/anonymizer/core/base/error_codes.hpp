// The codes an AnonymizerError carries, all in one place. Callers (the window, the CLI, scripts
// and tests) compare codes, never messages, so a code once given keeps its spelling.
#pragma once

namespace anonymizer::errc {

// ---- general ----
inline constexpr const char* kError = "error";          // a refusal without a code of its own
inline constexpr const char* kCancelled = "cancelled";  // the user cancelled a long operation
inline constexpr const char* kFile = "file";            // a file id the session does not hold
inline constexpr const char* kFormat = "format";        // a kind of file not supported (yet)

// ---- review edits ----
inline constexpr const char* kType = "type";      // an entity kind that is not one of the 18
inline constexpr const char* kLink = "link";      // findings that cannot be linked into one value
inline constexpr const char* kManual = "manual";  // a manual fragment that is empty or not found
inline constexpr const char* kVisualRegion = "visual-region";  // a page region that is refused

// ---- scans ----
inline constexpr const char* kVisualSize = "visual-size";          // a scan above 64 000 000 bytes
inline constexpr const char* kVisualGeometry = "visual-geometry";  // a value without a place
inline constexpr const char* kVisualOriginal = "visual-original";  // no stored original scan

// ---- building copies ----
inline constexpr const char* kEmpty = "empty";  // nothing to build: no files added
inline constexpr const char* kOverlappingSelection = "overlapping-selection";  // fragments overlap
inline constexpr const char* kFormulaEncoding = "formula-encoding";  // a formula edit is unsafe
inline constexpr const char* kOcrReview = "ocr-review";  // recognized scans not yet checked
inline constexpr const char* kOcrSize = "ocr-size";      // a scan above 100 000 000 bytes
inline constexpr const char* kOcrUnavailable = "ocr-unavailable";  // no scan reader to start
inline constexpr const char* kOcrTimeout = "ocr-timeout";          // the reader ran past its limit
inline constexpr const char* kOcrRead = "ocr-read";                // the reader refused the file
inline constexpr const char* kOcrEmpty = "ocr-empty";              // no text found to convert
inline constexpr const char* kPackageReview = "package-review";    // package warnings not reviewed
inline constexpr const char* kReviewCancelled = "review-cancelled";  // the user declined the copy
inline constexpr const char* kFinancial = "financial";             // a financial value would change
inline constexpr const char* kRollbackFailed = "rollback-failed";  // a failed run not taken back
inline constexpr const char* kFactor = "factor";               // a numeric factor that is no number
inline constexpr const char* kFactorColumn = "factor-column";  // a column the factor may not touch
inline constexpr const char* kFactorOverflow = "factor-overflow";  // a product too long to write
inline constexpr const char* kFactorType = "factor-type";  // a scaled cell is no longer a number
inline constexpr const char* kOutputExists = "output-exists";  // copying onto an existing file

// ---- restoring returned copies ----
inline constexpr const char* kWrongOperation = "wrong-operation";  // the name names another one
inline constexpr const char* kMatch = "match";  // no snapshot of the operation fits the file
inline constexpr const char* kMatchAmbiguous = "match-ambiguous";  // several snapshots fit
inline constexpr const char* kMatchSource = "match-source";        // the chosen source is not there
inline constexpr const char* kFileChanged = "file-changed";  // the file changed since its check
inline constexpr const char* kRestoreKind = "restore-kind";  // a kind that cannot be restored
inline constexpr const char* kAcknowledge = "acknowledge";   // changes found, not acknowledged
inline constexpr const char* kDictionaryDamaged = "dictionary-damaged";  // a stored dump unreadable

// ---- operations, journal and recovery ----
inline constexpr const char* kOperationBusy = "operation-busy";  // another instance holds the lock
inline constexpr const char* kRecoveryPath = "recovery-path";    // a journal that does not fit disk
inline constexpr const char* kRecoveryChanged = "recovery-changed";  // a half-written copy edited

// ---- secret store ----
inline constexpr const char* kVaultMissing = "vault-missing";    // no secret under the account
inline constexpr const char* kVaultRead = "vault-read";          // a secret that cannot be read
inline constexpr const char* kVaultWrite = "vault-write";        // a secret that cannot be stored
inline constexpr const char* kVaultDelete = "vault-delete";      // a secret that cannot be removed
inline constexpr const char* kVaultAccess = "vault-access";      // the store refused access
inline constexpr const char* kVaultLocked = "vault-locked";      // the store is locked
inline constexpr const char* kVaultOpen = "vault-open";          // the keychain file cannot open
inline constexpr const char* kVaultUnlock = "vault-unlock";      // the keychain stays locked
inline constexpr const char* kVaultPlatform = "vault-platform";  // no store on this system

// ---- packages (ZIP and XML) ----
inline constexpr const char* kXlsxZip = "xlsx-zip";      // not a readable ZIP package (or workbook)
inline constexpr const char* kXlsxZip64 = "xlsx-zip64";  // a package too large for plain ZIP
inline constexpr const char* kXlsxPart = "xlsx-part";    // a replaced member that is not there
inline constexpr const char* kPackageParts = "package-parts";  // members cannot be removed/added
inline constexpr const char* kPackageTooLarge = "package-too-large";  // a member above 256 MB
inline constexpr const char* kFileTooLarge = "file-too-large";        // over a budget of one file
inline constexpr const char* kPackageXml = "package-xml";  // a part the package check cannot read
inline constexpr const char* kPackageMetadata = "package-metadata";    // metadata not cleanable
inline constexpr const char* kPackageDuplicate = "package-duplicate";  // a member name twice
inline constexpr const char* kPackageMember = "package-member";  // a member that cannot be read
inline constexpr const char* kDocxXml = "docx-xml";              // XML that is not well-formed
inline constexpr const char* kDocxDtd = "docx-dtd";    // XML with a document type (refused)
inline constexpr const char* kDocxEdit = "docx-edit";  // overlapping or out-of-range XML edits

// ---- formats ----
inline constexpr const char* kDocxZip = "docx-zip";              // not a ZIP package
inline constexpr const char* kDocxPackage = "docx-package";      // a package without a document
inline constexpr const char* kDocxEncoding = "docx-encoding";    // a part that is not UTF-8
inline constexpr const char* kDocxParagraph = "docx-paragraph";  // a paragraph no longer there
inline constexpr const char* kDocxStructure = "docx-structure";  // the written copy's structure
inline constexpr const char* kDocxText = "docx-text";  // a written paragraph reads otherwise
inline constexpr const char* kDocxFieldIncomplete = "docx-field-incomplete";  // a field unclosed
inline constexpr const char* kDocxFieldCache = "docx-field-cache";  // a field without its result
inline constexpr const char* kDocxCleanupRevision =
    "docx-cleanup-revision";  // a revision the clean-up cannot accept
inline constexpr const char* kDocxCleanupPath =
    "docx-cleanup-path";                                 // a relationship target that is not UTF-8
inline constexpr const char* kXlsxSheet = "xlsx-sheet";  // a sheet that cannot be read
inline constexpr const char* kXlsxDtd = "xlsx-dtd";      // a workbook part with a document type
inline constexpr const char* kXlsxNamespace = "xlsx-namespace";  // namespaces not normalizable
inline constexpr const char* kXlsxEdit = "xlsx-edit";            // a cell edit that cannot apply
inline constexpr const char* kXlsxStrings = "xlsx-strings";      // shared strings not updatable

// ---- legacy workbooks and sheet choice ----
inline constexpr const char* kXlsRead = "xls-read";                // a damaged or protected XLS
inline constexpr const char* kXlsFormulas = "xls-formulas";        // an XLS that holds formulas
inline constexpr const char* kXlsStream = "xls-stream";            // no workbook stream in the file
inline constexpr const char* kXlsCell = "xls-cell";                // an update of a cell not loaded
inline constexpr const char* kXlsWrite = "xls-write";              // the copy cannot be written
inline constexpr const char* kSheetSelection = "sheet-selection";  // no or unknown sheets chosen
inline constexpr const char* kSheetDependency =
    "sheet-dependency";  // a kept formula needs a dropped sheet

}  // namespace anonymizer::errc

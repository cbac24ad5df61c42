// The entries of the built formats, one per folder; the table in format.cpp lists them.
#pragma once

#include "anonymizer/core/formats/format.hpp"

namespace anonymizer {

const Format& txt_format();    // text/
const Format& csv_format();    // text/
const Format& docx_format();   // docx/
const Format& xlsx_format();   // xlsx/
const Format& xls_format();    // xls/
const Format& pdf_format();    // scan/
const Format& image_format();  // scan/

}  // namespace anonymizer

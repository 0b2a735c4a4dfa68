// The built-in "data-analysis" skill of the Python runtimes: how an agent works with
// spreadsheets, CSV files and tables like a careful analyst. The table of tools names only
// the libraries the runtime offers.
#include <fmt/format.h>

#include "vok_exec/python.hpp"

namespace vok_exec::python {

// Builds the skill's text in two steps: the tool rows are collected first, chosen by what `offers`
// says is installed, and then set into the fixed Markdown below. Where two libraries can do the
// same task, only the preferred one gets a row, so the agent is never given two ways for it. A
// task that no offered library covers gets no row.
std::string data_analysis_skill(const Offers& offers) {
  std::string tools;
  // Ends every row with a newline. The template has its own newline after the placeholder, so an
  // empty line follows the last row, which ends the Markdown table before the next paragraph.
  // Values are inserted as arguments, so braces in `how`, as in the CSV row, need no doubling.
  auto row = [&](std::string_view task, std::string_view how) {
    tools += fmt::format("| {} | {} |\n", task, how);
  };
  if (offers.pandas) {
    // Calamine wins over openpyxl when both are there, and only its row names the engine. With
    // neither, the table says nothing about reading workbooks.
    if (offers.calamine)
      row("read every sheet of a workbook",
          "`pandas.read_excel(path, sheet_name=None, engine=\"calamine\")`");
    else if (offers.openpyxl)
      row("read every sheet of a workbook", "`pandas.read_excel(path, sheet_name=None)`");
    // "utf-8-sig" drops a byte order mark if there is one and reads plain UTF-8 as well. Without
    // the text type, an identifier such as 00123 would be read as the number 123.
    row("read CSV",
        "`pandas.read_csv(path, encoding=\"utf-8-sig\", dtype={\"id\": str})`: "
        "identifiers as text");
    row("write CSV for spreadsheet programs",
        "`df.to_csv(path, index=False, "
        "encoding=\"utf-8-sig\")` (with a byte order mark)");
  }
  // pandas is the fallback here, so this task has at most one row.
  if (offers.duckdb)
    row("join, group and filter many rows or files",
        "DuckDB SQL: `duckdb.sql(\"select ... from df\")` (data frames are tables by their "
        "variable names)");
  else if (offers.pandas)
    row("join, group and filter", "pandas `merge`, `groupby` and boolean masks");
  if (offers.matplotlib) row("chart", "Matplotlib, saved with `savefig(path, dpi=150)`");
  if (offers.pandas && offers.xlsxwriter)
    row("write a new workbook", "`pandas.ExcelWriter(path, engine=\"xlsxwriter\")`");
  else if (offers.pandas && offers.openpyxl)
    row("write a new workbook", "`pandas.ExcelWriter(path, engine=\"openpyxl\")`");
  // This row has no condition, so the table has a row even when no library is offered.
  row("change a few cells of an existing workbook", "the file tool's `files.edit`");

  // The raw string is a format string: the single `{}` takes the rows, and a literal brace added
  // to the prose must be doubled. The front matter has to begin at the very first character, so
  // nothing may come before the dashes.
  return fmt::format(
      R"(---
name: data-analysis
description: Work with spreadsheets, CSV files and tables like a careful analyst: compare, join, clean, total, chart, or make a new workbook. Read it before work over several files or sheets, many rows, or numbers that must be right.
---
# Data analysis

You have `files.list`, `files.read` and `files.edit` to see and change files, and `code.run` to
compute. Give every code run a plain one-sentence `purpose`.

## 1. Look before you compute
List the sources with `files.list` and read each one with `files.read` without naming a sheet.
With several or large files, profile them in one code run: sheets, row counts, columns and
types, empty cells, distinct key values, smallest and largest numbers and dates, duplicate keys.
Print summaries, never whole tables. Write down what is wrong first: headers not on the first
row, title and total rows, numbers or dates stored as text, spreadsheet serial dates, damaged
identifiers, duplicate and empty rows.

## 2. Use the right tool
In a Python code run:

| task | how |
|---|---|
{}
Establish a legacy encoding and pass it explicitly; never ignore bytes that do not decode.
Data stays in the program: never paste it into the conversation. A database comes through a
connected plug-in: save its result to a file and analyse it from there.

## 3. Join with care
Make keys equal on both sides first (trim, case, leading zeros, types). Then print how unique
the keys are, how many rows matched and did not match (with examples), and the row counts
before and after. Report what did not match.

## 4. Clean without losing anything
Never change a source file unless asked; write results to new files. Take total rows out
before aggregating. Keep removed or doubtful rows on a separate sheet with a reason. Count and
show the values that did not convert.

## 5. Check the numbers
Reconcile row counts and totals, compute one key figure a second way, and reopen every file you
wrote to print its sheets, row counts and a few values. Fix a failed check before answering.

## 6. Hand back something people understand
One sheet per table, plain headers, numbers as numbers with formats, a frozen header row, and a
notes sheet for longer work. Charts have titles, labelled axes and sorted bars. The answer
gives the result first, then assumptions and omissions, then the files written, with no code
or library names unless asked.
)",
      tools);
}

}  // namespace vok_exec::python

// Fuzzes the reading back of metalog records: the input is a metalog.
// What is read is one record per name in order, each complaint is one
// line, and a name written as records write it reads back the same.
#include <string.h>

#include "fuzz/fuzz_support.h"
#include "install/metalog.h"
#include "install/metalog_records.h"

// The number of lines in TEXT that hold a word other than a comment.
static size_t record_lines(const std::string &text)
{
    size_t count = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t word = text.find_first_not_of(" \t\r", start);
        if (word < end && text[word] != '#')
            count++;
        start = end + 1;
    }
    return count;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    KeptRecords records;
    StderrCapture capture;
    bool ok = read_metalog_records(text.c_str(), text.size(), "M", &records);
    std::string complaints = capture.finish();
    size_t complained = 0;
    for (char c : complaints)
        complained += c == '\n';
    FUZZ_CHECK(ok == (complained == 0));
    FUZZ_CHECK(records.count + complained <= record_lines(text));
    for (size_t i = 0; i < records.count; i++) {
        const KeptRecord &record = records.items[i];
        FUZZ_CHECK(i == 0 ||
                   strcmp(records.items[i - 1].name, record.name) < 0);
        FUZZ_CHECK(find_record(records, record.name) == &record);
        // Escaped as a record writes it, the name reads back unchanged.
        MetalogLines line = {};
        add_metalog_string(&line, *record.name == '\0' ? "." : "./");
        add_metalog_escaped(&line, record.name, strlen(record.name));
        add_metalog_string(&line, " type=file\n");
        KeptRecords again;
        FUZZ_CHECK(read_metalog_records(line.text, line.length, "M", &again));
        FUZZ_CHECK(again.count == 1);
        FUZZ_CHECK(strcmp(again.items[0].name, record.name) == 0);
        FUZZ_CHECK(strcmp(again.items[0].type, "file") == 0);
        free_metalog_records(&again);
        free(line.text);
    }
    free_metalog_records(&records);
    return 0;
}

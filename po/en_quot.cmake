# Writes the en@quot translation: every message as it is, with its
# quotation marks made typographic. Needs MSGEN, MSGFILTER, TEMPLATE and
# OUTPUT.
execute_process(COMMAND "${MSGEN}" --output-file=${OUTPUT}.tmp "${TEMPLATE}"
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "msgen failed")
endif()
file(READ "${OUTPUT}.tmp" text)
string(REPLACE "charset=CHARSET" "charset=UTF-8" text "${text}")
string(REPLACE "\"Language: \\n\"" "\"Language: en@quot\\n\"" text "${text}")
string(REGEX MATCH "POT-Creation-Date: [^\\]*" created "${text}")
string(REPLACE "POT-Creation-Date" "PO-Revision-Date" revised "${created}")
string(REGEX REPLACE "PO-Revision-Date: [^\\]*" "${revised}" text "${text}")
string(REPLACE "#, fuzzy\nmsgid \"\"" "msgid \"\"" text "${text}")
string(REGEX REPLACE "Last-Translator: [^\\]*" "Last-Translator: none, made by po/en_quot.cmake"
    text "${text}")
string(REGEX REPLACE "Language-Team: [^\\]*" "Language-Team: none" text "${text}")
file(WRITE "${OUTPUT}.tmp" "${text}")
# ` opens and ' closes; a ' at the start of a word opens a '...' pair.
execute_process(
    COMMAND "${MSGFILTER}" --keep-header --input=${OUTPUT}.tmp
        --output-file=${OUTPUT}
        sed -e "s/`/‘/g" -e "s/^'\\([^ ]\\)/‘\\1/" -e "s/\\([ (]\\)'\\([^ ]\\)/\\1‘\\2/g"
            -e "s/'/’/g"
    RESULT_VARIABLE failed)
file(REMOVE "${OUTPUT}.tmp")
if(failed)
    message(FATAL_ERROR "msgfilter failed")
endif()

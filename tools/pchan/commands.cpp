// What pchan's commands share: the options of every command that opens a channel.
#include "commands.h"

namespace pchan {

void AddCommonOptions(CCommand& command, CommonOptions* pOptions, bool bLog) {
    command.Flag("--json", pOptions->bJson, "one JSON object per line instead of text");
    if (!bLog)
        return;
    command
        .Option("--log-level", pOptions->nLogLevel,
                "turn on the library's trace log: 1 errors ... 5 everything")
        .TypeName("N")
        .Range(0, 5);
    command
        .Option("--log-file", pOptions->logFile,
                "where the trace log goes (default pchan.log in the current folder)")
        .TypeName("FILE");
}

} // namespace pchan

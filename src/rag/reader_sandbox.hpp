#pragma once
// The document reader's sandbox, entered by the reader child before it reads
// the first byte of the document: the process can no longer gain privileges,
// be traced or dumped by other processes of the user, and a system-call
// allow-list leaves it what a parser needs (reading files and descriptors it
// has, memory, time, ending itself) and nothing that reaches out: no socket,
// no exec, no new process (threads of its own only), no ptrace, no file opened for writing or created,
// renamed or removed. A call outside the list fails with EPERM.
#include "base/result.hpp"

namespace rag {

// Enters the sandbox for the rest of the process's life; the error says what
// could not be set up (the reader then refuses to read).
base::Status enter_reader_sandbox();

}  // namespace rag

#pragma once

// The dialog-info and PIDF documents the server writes, read by a real XML
// parser: Python's, through xml_summary.py beside this file. Each document
// gives the lines that script prints (see there), e.g.
//   "dialog-info version=0 state=full entity=sip:200@127.0.0.1\n"
//   "dialog call-id=c@127.0.0.1 direction=initiator state=trying\n"

#include <string>
#include <vector>

namespace korvalin_test {

// One summary per document, in order, from one run of the parser; empty when
// the parser could not be run. With parties, each dialog line is followed by
// the line of its tags and parties (the script's --parties), e.g.
//   "  tags local=a1 remote=- local=sip:200@127.0.0.1 remote=sip:100@127.0.0.1
//    targets=sip:200@127.0.0.1,sip:100@127.0.0.1\n" (one line)
std::vector<std::string> xmlSummaries(const std::vector<std::string>& documents, bool parties = false);

// The body of a SIP message: what follows its empty line.
std::string bodyOf(const std::string& text);

}  // namespace korvalin_test

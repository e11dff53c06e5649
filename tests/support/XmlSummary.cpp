/*
 * Runs a Python script over a batch of XML documents and splits its output into one text per
 * document. The documents go in NUL-terminated through a temporary file, since the pipe popen
 * opens for reading carries only the output. A separate helper cuts the body out of a SIP message.
 */
#include "XmlSummary.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace korvalin_test {

std::vector<std::string> xmlSummaries(const std::vector<std::string>& documents, bool parties) {
    std::string path = (std::filesystem::temp_directory_path() / "korvalin-xml-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        return {};
    }
    std::string input;
    for (const std::string& document : documents) {
        input.append(document).push_back('\0');
    }
    const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fd);
    std::string out;
    // Stays -1 when the write or popen fails, so the one check below covers those as well as a
    // failing script.
    int status = -1;
    if (written) {
        const std::string command = std::string("python3 '") + KORVALIN_XML_SUMMARY + "'" +
                                    (parties ? " --parties" : "") + " < '" + path + "'";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
                out.append(buffer, n);
            }
            status = pclose(pipe);
        }
    }
    unlink(path.c_str());
    std::vector<std::string> result;
    if (status != 0) {
        return result;
    }
    // Text after the last NUL is ignored: "a\0b\0c" gives "a" and "b".
    for (size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1) {
        result.push_back(out.substr(at, end - at));
    }
    return result;
}

std::string bodyOf(const std::string& text) {
    const size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : text.substr(end + 4);
}

}  // namespace korvalin_test

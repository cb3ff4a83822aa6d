// Small helpers shared by the telemetry unit tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>
#include <unistd.h>

#include "fixture.h"

// A fresh temporary directory, removed with its files at the end.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/telvik-test-XXXXXX";
        char *made = mkdtemp(tmpl);
        path_ = made ? made : "/tmp";
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (path_ != "/tmp")
            (void)!system(cmd.c_str());
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const tfx::Bytes &bytes) const
    {
        std::string p = file(name);
        tfx::write_file(p, bytes);
        return p;
    }

private:
    std::string path_;
};

// A payload as the walker sees it: whole 32-bit words.
struct Words {
    std::vector<uint32_t> w;
    uint32_t bytes = 0;
    explicit Words(const tfx::Bytes &b) : w((b.size() + 3) / 4 + 1, 0), bytes((uint32_t)b.size())
    {
        if (!b.empty())
            memcpy(w.data(), b.data(), b.size());
    }
    uint32_t *data() { return w.data(); }
};

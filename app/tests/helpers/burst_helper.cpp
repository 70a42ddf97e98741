// Writes a file to its standard output in one go and exits, as an agent tool that ends a turn
// with many lines and then ends: with a pipe of 1 MiB the whole file is in the pipe before the
// reader has read much of it.
//   burst_helper FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    (void)::fcntl(1, F_SETPIPE_SZ, 1 << 20);  // best effort: a smaller pipe only slows the writer
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0) return 1;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

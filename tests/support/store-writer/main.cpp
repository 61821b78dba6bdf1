// kavel-store-writer <folder>: saves two lists into the folder's connections.json in turn, for
// ever, so that a test can kill it at any moment of a save.
#include <cstdio>

#include "connections/store.hpp"
#include "lists.hpp"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kavel-store-writer <folder>\n");
        return 2;
    }
    kavel::ConnectionStore store(argv[1]);
    const auto a = kavel::test::writer_list(1);
    const auto b = kavel::test::writer_list(2);
    for (unsigned long i = 0;; ++i) {
        if (auto saved = store.save(i % 2 ? b : a); !saved) {
            std::fprintf(stderr, "save: %s\n", saved.error().text().c_str());
            return 1;
        }
    }
}

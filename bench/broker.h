// A mosquitto broker of a benchmark's own on a free loopback port, and what
// it costs: started and stopped by the benchmark, never the system's.
#ifndef BENCH_BROKER_H
#define BENCH_BROKER_H

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Finds a free loopback port, writes a configuration for it, starts mosquitto and waits until a
// connection succeeds. The destructor stops the process and deletes the configuration, so the
// broker lives as long as the object. The port is settled first, because the configuration and the
// connection probe both use it.
class BenchBroker {
  public:
    BenchBroker() : config_("/tmp/lineio-bench-broker." + std::to_string(getpid()) + ".conf") {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // Port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
        // closed so that the broker can listen there.
        bind(fd, reinterpret_cast<sockaddr *>(&address), size);
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
        close(fd);
        port_ = ntohs(address.sin_port);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the broker starts.
        std::ofstream(config_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                               << "persistence false\nlog_dest none\nmax_queued_messages 100000\n"
                               << (geteuid() == 0 ? "user root\n" : "");
        char program[] = "/usr/sbin/mosquitto";
        char flag[] = "-c";
        char *args[] = {program, flag, config_.data(), nullptr};
        posix_spawn(&pid_, program, nullptr, nullptr, args, environ);
        // At most 1000 tries 10 ms apart, about ten seconds plus the connection attempts.
        for (int i = 0; i < 1000 && !accepting(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~BenchBroker() {
        // Waiting reaps the child, so it has exited before its configuration is removed.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        unlink(config_.c_str());
    }
    BenchBroker(const BenchBroker &) = delete;
    BenchBroker &operator=(const BenchBroker &) = delete;

    int port() const { return port_; }
    // User and system CPU seconds the broker has used so far.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string field;
        double ticks = 0;
        // Fields 14 and 15 are user and system time in clock ticks: 150 and 50 at 100 ticks a
        // second give 2.0.
        for (int i = 1; i <= 15 && stat >> field; ++i) {
            if (i == 14 || i == 15) {
                ticks += std::atof(field.c_str());
            }
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

  private:
    bool accepting() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        return ok;
    }
    std::string config_;
    int port_ = 0;
    pid_t pid_ = -1;
};

#endif

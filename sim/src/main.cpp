// yvo-station-sim: the station device, the grid lookup service and (later) the APRS
// control server on loopback, for tests and for trying the program without hardware.
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <iostream>
#include <unistd.h>

#include "endpoints/endpoints.hpp"
#include "server.hpp"

using namespace yvo::sim;

// Exit codes: 0 after --help or a normal stop, 2 for bad flags with the usage on standard error, 1
// when setup or the event loop throws.
int main(int argc, char** argv) {
    ParseResult parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::cout << usage_text();
        return 0;
    }
    if (!parsed.options) {
        std::cerr << "yvo-station-sim: " << parsed.error << "\n" << usage_text();
        return 2;
    }
    try {
        asio::io_context io;
        Station station(io, *parsed.options);
        Router router;

        // One line per endpoint; see README.md for adding one.
        register_ws_api(router, station);
        register_user_api(router, station);
        register_qso_api(router, station);
        register_station_api(router, station);
        register_config_api(router, station);
        register_events(router, station);
        register_grid(router, station);
        register_control(router, station);
        register_aprs_control(router, station);
        register_audio(router, station);
        register_restore(router, station);
        register_message_api(router, station);
        register_qso_page_cap(router, station);
        register_home_page(router, station);

        // The bool marks the control listener; only the station listener is paused by refuse_hook.
        auto station_listener = std::make_shared<Listener>(io, station, router, false, parsed.options->port);
        auto control_listener =
            std::make_shared<Listener>(io, station, router, true, parsed.options->control_port);
        // The hook holds a weak pointer, so it neither keeps the listener alive nor touches it
        // once gone; it pauses the station port for the given milliseconds.
        station.refuse_hook = [weak = std::weak_ptr<Listener>(station_listener)](int ms) {
            if (auto l = weak.lock())
                l->pause(ms);
        };
        station_listener->start();
        control_listener->start();

        // SIGINT or SIGTERM stops io, so io.run returns and main exits 0.
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

        // With --exit-on-stdin-close the simulator ends with the process that started it.
        std::unique_ptr<asio::posix::stream_descriptor> in;
        std::array<char, 256> sink{};
        std::function<void()> watch_stdin;
        if (parsed.options->exit_on_stdin_close) {
            in = std::make_unique<asio::posix::stream_descriptor>(io, ::dup(STDIN_FILENO));
            // Each read discards its bytes into sink and re-arms the watch; any error, end of
            // input included, stops io. The by-reference captures stay valid because io.run
            // returns inside this scope.
            watch_stdin = [&]() {
                in->async_read_some(asio::buffer(sink), [&](const boost::system::error_code& ec, size_t) {
                    if (ec)
                        return io.stop();
                    watch_stdin();
                });
            };
            watch_stdin();
        }

        // The printed ports are the bound ones, so with port 0 they show the picked ports; "ready"
        // is flushed last, after both listeners started.
        std::cout << "station 127.0.0.1:" << station_listener->port() << "\n"
                  << "control 127.0.0.1:" << control_listener->port() << "\n"
                  << "ready" << std::endl;
        io.run();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "yvo-station-sim: " << e.what() << "\n";
        return 1;
    }
}

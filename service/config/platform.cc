/*
 * Builds the connection strings that the database and broker records hand out, by setting their
 * fields into fixed patterns, and defines the shared Config instance.
 */
#include "service/config/platform.h"

#include <fmt/format.h>

namespace ostrel::config {

Config C;

std::string MySQL::DSN() const {
  // Empty Parameters still leave the "?" at the end.
  return fmt::format("{}:{}@tcp({}:{})/{}?{}", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return fmt::format("host={} port={} user={} dbname={} password={} sslmode={}", Host, Port, User,
                     DBName, Password, SSLMode);
}

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

}  // namespace ostrel::config

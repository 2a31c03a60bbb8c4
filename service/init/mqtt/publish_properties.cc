/*
 * Builds libmosquitto's property list from the fields that are set; the first failed add skips the
 * rest and frees the list.
 */
#include "service/init/mqtt/publish_properties.h"

#include <mqtt_protocol.h>

namespace ostrel::init::mqtt {

Result<mosquitto_property*> PropertyList(const PublishProperties& p) {
  // Stays null when no field is set, which is a success too.
  mosquitto_property* list = nullptr;
  int rc = MOSQ_ERR_SUCCESS;
  if (p.messageExpiry) {
    rc = mosquitto_property_add_int32(&list, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, *p.messageExpiry);
  }
  if (rc == MOSQ_ERR_SUCCESS && p.contentType) {
    rc = mosquitto_property_add_string(&list, MQTT_PROP_CONTENT_TYPE, p.contentType->c_str());
  }
  for (const auto& [name, value] : p.user) {
    if (rc != MOSQ_ERR_SUCCESS) break;
    rc = mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                            value.c_str());
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    // The caller gets only the error here, so properties added before the failure must be freed
    // now.
    mosquitto_property_free_all(&list);
    return errors::Errorf("MQTT 5 properties: {}", mosquitto_strerror(rc));
  }
  return list;
}

}  // namespace ostrel::init::mqtt

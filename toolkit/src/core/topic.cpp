/*
 * Upper-cases a topic in place and appends the separator unless it already ends with one.
 */
#include "core/topic.h"

#include "brio/utils/string.h"

namespace Corvane::Ravimore {

void normalize_topic(std::string& topic) {
    brio::to_upper(topic);
    if (!topic.ends_with(topic_separator)) topic += topic_separator;
}

}  // namespace Corvane::Ravimore

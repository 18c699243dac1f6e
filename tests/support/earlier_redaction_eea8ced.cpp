// The redaction of commit eea8ced, compiled beside today's.
#define QV_EARLIER_COMMIT eea8ced
#define QV_EARLIER_SOURCE "earlier/eea8ced/redaction.cpp"
#include "support/earlier_redaction_round.hpp"

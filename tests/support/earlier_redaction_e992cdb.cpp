// The redaction of commit e992cdb, compiled beside today's.
#define QV_EARLIER_COMMIT e992cdb
#define QV_EARLIER_SOURCE "earlier/e992cdb/redaction.cpp"
#include "support/earlier_redaction_round.hpp"

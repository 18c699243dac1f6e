// The redaction of commit b6ac914, compiled beside today's.
#define QV_EARLIER_COMMIT b6ac914
#define QV_EARLIER_SOURCE "earlier/b6ac914/redaction.cpp"
#include "support/earlier_redaction_round.hpp"

/*
 * libvarden public API: every header of the library in one include.
 *
 * Conventions: those of each header; in short, every object made by an
 * SPF_*_new or SPF_*_create operation belongs to the caller and is released
 * with the matching _free or _destroy operation, texts returned by response
 * accessors belong to the response, and a required pointer argument that is
 * NULL is reported through the error channel as "<name> is NULL".
 */
#ifndef VARDEN_VARDEN_H
#define VARDEN_VARDEN_H

#include <varden/spf_types.h>
#include <varden/spf_log.h>
#include <varden/spf_response.h>
#include <varden/spf_record.h>
#include <varden/spf_dns.h>
#include <varden/spf_server.h>
#include <varden/spf_request.h>
#include <varden/spf_trace.h>

#endif /* VARDEN_VARDEN_H */

#!/usr/bin/perl
# Starts the now-playing helper inside the framework folder with the remaining arguments
# ("stream", or "send <number>"). exec keeps the process id, so a signal sent to this process
# reaches the helper itself.
use strict;
use warnings;

my $framework = shift @ARGV;
die "usage: mediaremote-adapter.pl <framework folder> stream | send <number>\n"
    unless defined $framework;
my $helper = "$framework/murvale-nowplaying";
exec {$helper} $helper, @ARGV or die "cannot start $helper: $!\n";
